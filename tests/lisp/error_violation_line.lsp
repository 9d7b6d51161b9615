(defun fine () 1)

(defun h (x)
  (let ((y 1)
        (z 2 3))
    (list x y z)))
