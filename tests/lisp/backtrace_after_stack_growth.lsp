;; The recursion is deep enough to make the value stack grow several times before the
;; error: the backtrace still shows each call's own arguments.
(defun descend (n a b c)
  (if (= n 0)
      (car a)
      (let ((x (+ n 1)) (y (+ n 2)) (z (+ n 3)))
        (list x y z (descend (- n 1) n (list b) c)))))
(descend 1200 1 2 "three")
