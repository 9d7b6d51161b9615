; Closures called from funcall, apply and mapcar whose last act is a tail call: the
; chain runs in place and each result lands in its caller's slot.
(defun out (label value) (format (standard-output) "~A: ~A~%" label value))
(defun ping (n) (if (= n 0) 'ping (pong (- n 1))))
(defun pong (n) (if (= n 0) 'pong (ping (- n 1))))
(defun down (n acc) (if (= n 0) acc (down (- n 1) (cons n acc))))
(defun captured (n) (let ((f (lambda () n))) (if (= n 0) (funcall f) (captured (- n 1)))))
(defun with-rest (n :rest xs) (if (= n 0) xs (with-rest (- n 1) n)))
(out "mapcar" (mapcar (lambda (n) (ping n)) '(0 1 2 3 100001)))
(out "funcall between values" (list 'a (funcall #'ping 5) 'b (funcall #'pong 5) 'c))
(out "apply" (list (apply #'down (list 3 nil)) (apply (lambda (n) (down n '(end))) '(2))))
(out "captured callee" (mapcar (lambda (n) (captured n)) '(0 3)))
(out "rest callee" (funcall (lambda () (with-rest 2))))
(out "nested" (funcall (lambda (f) (mapcar (lambda (x) (funcall f x)) '(1 2))) (lambda (y) (ping y))))
; An error raised after the chain has moved on names the function that failed.
(out "error" (catch 'e
               (with-handler (lambda (c) (throw 'e (class-of c)))
                 (funcall (lambda (n) (ping n)) 'x))))
(out "after the error" (funcall #'ping 4))
