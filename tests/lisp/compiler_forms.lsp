; Forms whose translation decides their value: macros, self calls, local functions,
; quasiquote levels, method kinds and compilation nested inside translation.
(defmacro my-unless (test :rest body) `(if ,test nil (progn ,@body)))
(defmacro swap (a b) (let ((tmp (gensym))) `(let ((,tmp ,a)) (setq ,a ,b) (setq ,b ,tmp))))
(defglobal p 1)
(defglobal q 2)
(swap p q)
(format (standard-output) "~A ~A ~A~%" (my-unless nil 1 2) (my-unless t 1 2) (list p q))

; A macro whose expander compiles another form in the middle of translating a body.
(defmacro at-compile-time (e) (eval e))
(defun keeps-scope (x) (list (at-compile-time (+ 40 2)) x))
(format (standard-output) "~A~%" (keeps-scope 7))
(format (standard-output) "~A~%" (let ((x 10)) (eval '(+ 1 2)) x))

; A self call keeps calling the running function; funcall goes through the binding.
(defun r (n)
  (if (= n 0)
      (progn (eval '(defun r (n) 'new)) 'old)
      (list (r (- n 1)) (funcall #'r 0))))
(format (standard-output) "~A~%" (r 1))
(defun fact (n) (if (= n 0) 1 (* n (fact (- n 1)))))
(format (standard-output) "~A~%" (fact 12))

; Rest parameters of lambdas, local functions and lambda calls.
(format (standard-output) "~A ~A~%"
        (labels ((f (x :rest r) (list x r))) (list (f 1) (f 1 2 3)))
        ((lambda (a &rest b) (cons a b)) 1 2 3))
(format (standard-output) "~A~%"
        (flet ((f (x) (* x 2))) (flet ((f (x) (+ (f x) 1))) (f 5))))
(format (standard-output) "~A~%"
        (labels ((ev (n) (if (= n 0) t (od (- n 1)))) (od (n) (if (= n 0) nil (ev (- n 1))))) (list (ev 10) (od 7))))

; Closures over let, for and function parameters.
(defun adder (n) (lambda (x) (+ x n)))
(format (standard-output) "~A~%" (funcall (adder 3) 4))
(format (standard-output) "~A~%"
        (let ((count 0)) (let ((inc (lambda () (setq count (+ count 1))))) (funcall inc) (funcall inc) count)))

; Quasiquote at one and two levels.
(format (standard-output) "~A~%" (let ((x 5) (l '(1 2))) `(a ,x ,@l b . ,x)))
(format (standard-output) "~A~%" (let ((x 5)) ``(a ,,x ,x)))
(format (standard-output) "~A~%" (let ((l (list 1 2))) `(0 . ,@l)))

; Exits through closures and nested constructs.
(format (standard-output) "~A ~A ~A~%"
        (block b (funcall (lambda () (return-from b 'out))) 'not-reached)
        (catch 'c (unwind-protect (throw 'c 1) (setq p 'cleaned)))
        p)
(format (standard-output) "~A~%"
        (let ((n 0)) (tagbody top (setq n (+ n 1)) (if (< n 5) (go top))) n))
(format (standard-output) "~A ~A~%" (tagbody 1 2) (tagbody a))

; setf through a macro place and the predefined places.
(defmacro second-of (x) `(car (cdr ,x)))
(format (standard-output) "~A~%" (let ((c (list 1 2 3))) (setf (second-of c) 'two) (setf (car c) 'one) c))

; Methods: the around method's call-next-method runs the primary chain; a primary method
; that tests next-method-p before calling call-next-method.
(defgeneric g (x))
(defmethod g ((x <number>)) (list 'number x))
(defmethod g ((x <integer>)) (if (next-method-p) (cons 'integer (call-next-method)) 'last))
(defmethod g :around ((x <integer>)) (list 'around (call-next-method)))
(format (standard-output) "~A ~A~%" (g 5) (g 1.5))
