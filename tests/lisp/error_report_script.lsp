;; A script whose nested call fails: the report names the line of the top-level form,
;; the operator, the function and the calls that led there.
(defun h (x)
  (car x))

(defun g (x) (list (h x)))

(defun f (x) (list (g (+ x 1))))

(format (standard-output) "before~%")
(f 41)
(format (standard-output) "never~%")
