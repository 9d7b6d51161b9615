; Linking the tests' own native library: parameter counts, conversions, results, and the
; protocol around a call (errors, throws and callbacks across the native boundary).
(defun show (x) (format (standard-output) "~A~%" x))
(defun kind-of-error (thunk)
  (catch 'failed
    (with-handler (lambda (c)
                    (throw 'failed
                           (cond ((instancep c (class <domain-error>)) 'domain-error)
                                 ((instancep c (class <undefined-entity>)) 'undefined-entity)
                                 ((instancep c (class <program-error>)) 'program-error)
                                 (t 'other-error))))
      (funcall thunk))))

(deflink zero () "libvorn_ffi_test.so" "testlib_zero")
(show (zero))
(show (kind-of-error (lambda () (zero 1))))
(show (functionp #'zero))

(deflink twenty ((a <integer>) (b <integer>) (c <integer>) (d <integer>) (e <integer>)
                 (f <integer>) (g <integer>) (h <integer>) (i <integer>) (j <integer>)
                 (k <integer>) (l <integer>) (m <integer>) (n <integer>) (o <integer>)
                 (p <integer>) (q <integer>) (r <integer>) (s <integer>) (u <integer>))
  "libvorn_ffi_test.so" "testlib_twenty")
(show (twenty 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20))
(show (twenty 20 19 18 17 16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1))
(deflink twenty-void (a b c d e f g h i j k l m n o p q r s u)
  "libvorn_ffi_test.so" "testlib_twenty_void" :void)
(show (twenty-void 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20))

(deflink two ((a <integer>) (b <integer>)) "libvorn_ffi_test.so" "testlib_two_words")
(show (two 41 0))
(show (kind-of-error (lambda () (two 1 1.0))))
(deflink nothing () "libvorn_ffi_test.so" "testlib_null")
(show (nothing))
(deflink rest-of (a :rest r) "libvorn_ffi_test.so" "testlib_second")
(show (rest-of 1))
(show (rest-of 1 2 3))
(show (kind-of-error (lambda () (rest-of))))
(deflink also-rest (a &rest r) "libvorn_ffi_test.so" "testlib_second")
(show (also-rest 1 2))
(deflink text-length ((s <string>)) "libvorn_ffi_test.so" "testlib_strlen")
(show (text-length "hello"))
(show (kind-of-error (lambda () (text-length 'hello))))
(deflink unchecked ((a <number>) b) "libvorn_ffi_test.so" "testlib_first")
(show (unchecked "not a number" 0))

(show (eval '(deflink linked-by-eval () "libvorn_ffi_test.so" "testlib_zero")))
(show (linked-by-eval))
(show (kind-of-error (lambda () (eval '(deflink bad () "libvorn_ffi_test.so" "testlib_no_such")))))
(show (kind-of-error (lambda () (eval '(deflink bad () "no-such-library.so" "testlib_zero")))))

; Callbacks: an error in Lisp code the native procedure calls stops at the native
; boundary and then reaches the handlers around the Lisp call.
(deflink call-back (fn arg) "libvorn_ffi_test.so" "testlib_call")
(show (call-back #'car '(x y)))
(show (kind-of-error (lambda () (call-back #'car 5))))
(show (ignore-errors (call-back #'car 5)))
(deflink eval-text ((s <string>)) "libvorn_ffi_test.so" "testlib_eval")
(show (eval-text "(+ 1 2) (* 6 7)"))
(show (kind-of-error (lambda () (eval-text "(car 5)"))))

; Throws from native code proceed in Lisp; a throw whose exception the native code cleared
; leaves the catch list as it was.
(deflink throw-to (tag value (clear <integer>)) "libvorn_ffi_test.so" "testlib_throw")
(show (catch 'tag (throw-to 'tag 5 0) 'not-thrown))
(show (catch 'tag (throw-to 'tag 5 1) 'cleared))
(show (block b (catch 'tag (throw-to 'tag 1 1)) (return-from b 'fine)))
