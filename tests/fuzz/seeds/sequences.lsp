; Generic sequence functions over lists, vectors and strings.
(defun show (x) (format (standard-output) "~S~%" x))
(show (elt '(1 2 3) 1)) (show (elt #(1 2 3) 2)) (show (elt "abc" 0))
(let ((v (vector 1 2 3))) (set-elt 9 v 0) (show v))
(show (subseq "hello" 1 3)) (show (subseq (quote (1 2 3 4)) 2 4)) (show (subseq #(1 2 3) 0 0))
(show (map-into (create-vector 3 0) #'+ #(1 2 3) '(10 20 30)))
(show (length #())) (show (ignore-errors (elt '(1) 5))) (show (ignore-errors (subseq "ab" 2 1)))
