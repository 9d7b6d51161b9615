; Vectors and general arrays: creation, access, update and dimensions.
(defun show (x) (format (standard-output) "~S~%" x))
(defglobal a (create-array '(2 3) 0))
(set-aref 5 a 1 2) (show (aref a 1 2)) (show (array-dimensions a))
(show (create-vector 2 'x)) (show (vector 'a "b" #\c)) (show #2a((1 2) (3 4)))
(show (garef (create-array (list 2 2) 1) 0 1)) (show (aref "abc" 2)) (show #0a7) (show (aref #0a7))
(let ((v (create-array (list 3) nil))) (set-aref 1 v 0) (show v))
(show (ignore-errors (aref a 2 0))) (show (ignore-errors (aref a 0))) (show (basic-vector-p #(1)))
(show (general-array*-p a)) (show (basic-array-p "s")) (show (create-array '() 1))
