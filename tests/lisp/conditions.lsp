; error, cerror, signal-condition, handlers and the condition accessors.
(defun show (x) (format (standard-output) "~A~%" x))
(defun caught (thunk)
  (catch 'done
    (with-handler (lambda (c) (throw 'done c))
      (funcall thunk)
      'no-error)))

(let ((c (caught (lambda () (error "bad ~A" 1 2)))))
  (show (class-of c))
  (show (simple-error-format-string c))
  (show (simple-error-format-arguments c))
  (show (condition-continuable c)))
(show (ignore-errors (error "x")))
(show (class-of (caught (lambda () (error 'not-a-string)))))

; cerror continued by the handler returns the continued value.
(show (with-handler (lambda (c) (continue-condition c 5))
        (+ 1 (cerror "use a value" "need ~A" 'x))))
(let ((c (caught (lambda () (cerror "go on" "stop")))))
  (show (simple-error-format-string c))
  (show (condition-continuable c)))

; A handler that returns normally turns the error into a control-error.
(show (class-of (caught (lambda () (with-handler (lambda (c) 'ignored) (error "e"))))))

; signal-condition: continuable with t, not continuable with nil.
(let ((c (caught (lambda () (car 5)))))
  (show (domain-error-object c))
  (show (domain-error-expected-class c))
  (show (with-handler (lambda (k) (continue-condition k 'resumed))
          (signal-condition c t)))
  (show (class-of (caught (lambda () (with-handler (lambda (k) (continue-condition k 1))
                                       (signal-condition c nil)))))))
(show (class-of (caught (lambda () (signal-condition 5 nil)))))

; The other accessors, each on a condition of its class, and on a wrong one.
(let ((c (caught (lambda () undefined-thing))))
  (show (undefined-entity-name c))
  (show (undefined-entity-namespace c)))
(let ((c (caught (lambda () (undefined-function-thing)))))
  (show (undefined-entity-namespace c)))
(let ((c (caught (lambda () (read-char (create-string-input-stream ""))))))
  (show (streamp (stream-error-stream c))))
(show (class-of (caught (lambda () (stream-error-stream 5)))))
(show (class-of (caught (lambda () (arithmetic-error-operation (caught (lambda () (car 5))))))))
(show (condition-continuable 5))

; The exit markers of the machine (the integers 1 and 2) cannot be thrown to: numbers are
; no tags at all, for catch as for throw (a throw to one is an error ignore-errors takes).
(show (class-of (caught (lambda () (catch 2 (ignore-errors (throw 2 'x)))))))
(show (catch 'one (ignore-errors (throw 1 'y))))
; An arithmetic error is not a violation, nor a violation an arithmetic error.
(show (instancep (caught (lambda () (div 1 0))) (class <violation>)))
(show (instancep (caught (lambda () (eval '(let ((x)) (defun f () x))))) (class <violation>)))
(show (instancep (caught (lambda () (eval '(let ((x)) (defun f () x))))) (class <arithmetic-error>)))
