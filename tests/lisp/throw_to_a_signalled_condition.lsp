;; A handler that throws to the condition it was given, which has a catch entry while it
;; is signalled: for a condition that cannot be continued the signal must not return as
;; if continued (it returned garbage, or crashed). With no catch of the condition outside
;; the signal the throw is a control error.
(defun show (x) (format (standard-output) "~A~%" x))
(defun report (thunk) (catch 'done (with-handler (lambda (c) (throw c c)) (funcall thunk))))
(show (ignore-errors (show (report (lambda () (car 1))))))
(show (ignore-errors (show (report (lambda () (open-input-file "/nonexistent/x"))))))
(show (block b
        (with-handler (lambda (e) (return-from b (class-of e)))
          (report (lambda () (car 1))))))
(defglobal *c* (block b (with-handler (lambda (c) (return-from b c)) (error "made"))))
;; signal-condition signals a copy, which no catch outside the signal names.
(show (block b
        (with-handler (lambda (e) (return-from b (class-of e)))
          (catch *c*
            (with-handler (lambda (x) (throw x 'thrown))
              (signal-condition *c* nil))))))
;; continue-condition still continues a continuable one.
(show (with-handler (lambda (x) (continue-condition x 5))
        (+ 1 (signal-condition *c* t))))
(show "done")
