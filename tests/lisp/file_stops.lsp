(format (standard-output) "one~%")
(format (standard-output) "two~%")
(car 5)
(format (standard-output) "three~%")
