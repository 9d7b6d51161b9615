(format (standard-output) "one~%")
(format (standard-output) "two~%")
; The failing form starts on line 4, after this comment; the report names that line.
  (car
   5)
(format (standard-output) "three~%")
