;; Growing the heap by many segments: garbage freed at the end of one segment must not
;; merge with a free block of the segment mapped just before it.
(let ((s ""))
  (for ((i 0 (+ i 1)))
       ((= i 15000) (format (standard-output) "~A~%" (length s)))
       (setq s (string-append s "x"))))
(for ((i 0 (+ i 1))) ((= i 12000) (format (standard-output) "strings ~A~%" 'ok))
     (create-string i))
(for ((i 0 (+ i 1))) ((= i 400) (format (standard-output) "vectors ~A~%" 'ok))
     (create-vector (+ 8000 i)))
