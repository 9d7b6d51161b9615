(defun ok () 1)

(defun h (x)
  (list x
        (if)))
