; A native procedure that returns a reference which is no longer live (deleted, or made
; in an earlier call whose frame is gone) gets an error naming the procedure, never what
; its old box happens to hold; a dead reference handed back to the table is refused by
; the table function, which the error names.
(defun show (x) (format (standard-output) "~A~%" x))
(defun outcome (thunk)
  (catch 'done
    (with-handler (lambda (c)
                    (throw 'done
                           (if (instancep c (class <simple-error>))
                               (let ((o (create-string-output-stream)))
                                 (apply #'format o (simple-error-format-string c)
                                        (simple-error-format-arguments c))
                                 (get-output-stream-string o))
                               c)))
      (funcall thunk))))

(deflink stale () "libvorn_ffi_test.so" "testlib_stale")
(deflink deleted () "libvorn_ffi_test.so" "testlib_deleted")
(deflink first-of (a b) "libvorn_ffi_test.so" "testlib_first")
(deflink keep-argument (a) "libvorn_ffi_test.so" "testlib_keep_argument")

; The first call returns a live reference; every later one the stale one.
(show (outcome (lambda () (stale))))
(show (outcome (lambda () (stale))))
(show (outcome (lambda () (deleted))))
; A collection in between reclaims the old box: still the same error.
(let ((garbage nil))
  (for ((i 0 (+ i 1))) ((= i 50000)) (setq garbage (cons i nil))))
(show (outcome (lambda () (list (stale) (stale)))))
; An argument reference kept from the first call is dead in the second.
(show (outcome (lambda () (keep-argument 41))))
(show (outcome (lambda () (keep-argument 42))))
; References the procedure was given, or made during the call, stay good.
(show (first-of 'a 'b))
(show (ignore-errors (deleted)))
