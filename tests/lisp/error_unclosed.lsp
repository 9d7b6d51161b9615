(defun fine () 1)

(defun broken (x)
  (list x
        (fine))
