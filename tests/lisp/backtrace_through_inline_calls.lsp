;; Calls made without a handler keep each frame's closure and arguments for the report:
;; a self tail call gives its frame the new arguments, a call through a global name and
;; a nested self call each add their frame, and the failing call's line is the callee's.
(defun count-down (n acc)
  (if (= n 0)
      (list (car acc))
      (count-down (- n 1) (+ acc n))))

(defun nest (n)
  (if (= n 0)
      (count-down 3 0)
      (list n (nest (- n 1)))))

(defun start (a b)
  (list (nest a) b))

(format (standard-output) "before~%")
(start 2 'b)
(format (standard-output) "never~%")
