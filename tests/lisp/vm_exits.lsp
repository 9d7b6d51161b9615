; Non-local exits across functions, cleanups and dynamic bindings, as programs use them.
(defun show (x) (format (standard-output) "~A~%" x))
(defdynamic *level* 0)

(defun find-first (pred l)
  (block found
    (mapc (lambda (x) (if (funcall pred x) (return-from found x))) l)
    nil))
(show (find-first (lambda (x) (> x 2)) '(1 2 3 4)))
(show (find-first (lambda (x) (> x 9)) '(1 2 3 4)))

(defun thrower (n) (if (= n 0) (throw 'done 'thrown) (thrower (- n 1))))
(show (catch 'done (thrower 50)))

; Cleanups run on the way out, innermost first, and see the bindings of their frame.
(defglobal log nil)
(defun note (x) (setq log (cons x log)))
(show (catch 'done
        (unwind-protect
            (dynamic-let ((*level* 1))
              (unwind-protect (thrower 3) (note (dynamic *level*))))
          (note (dynamic *level*)))))
(show log)

; A tagbody loop with an exit from inside a closure.
(show (let ((n 0))
        (block out
          (tagbody
           again
             (setq n (+ n 1))
             (if (= n 5) (funcall (lambda () (return-from out n))))
             (go again)))))

; Errors caught by ignore-errors and by handlers that continue.
(show (ignore-errors (+ 1 (car 'x))))
(show (with-handler (lambda (c) (continue-condition c 10))
        (+ 1 (cerror "use 10" "no value"))))

; An exit to a block that has already been left.
(defglobal escape (block b (lambda () (return-from b 1))))
(show (class-of (catch 'err (with-handler (lambda (c) (throw 'err c)) (funcall escape)))))
