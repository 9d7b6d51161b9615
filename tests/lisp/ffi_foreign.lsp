; Foreign classes defined in Lisp, foreign objects made by native code, and linked
; procedures declared on a foreign class.
(defun show (x) (format (standard-output) "~A~%" x))
(defun kind-of-error (thunk)
  (catch 'failed
    (with-handler (lambda (c)
                    (throw 'failed (if (instancep c (class <domain-error>)) 'domain-error 'other-error)))
      (funcall thunk))))

(defclass fa () () (:metaclass <foreign-class>))
(defclass fb (fa) () (:metaclass <foreign-class>))
(defclass fc (<foreign-object>) () (:metaclass <foreign-class>))
(deflink make-plain ((n <integer>)) "libvorn_ffi_test.so" "testlib_make")
(deflink make-of ((n <integer>) (class-name <string>)) "libvorn_ffi_test.so" "testlib_make_of_class")
(deflink pointer-of-fa ((o fa)) "libvorn_ffi_test.so" "testlib_pointer")
(deflink pointer-of-any ((o <foreign-object>)) "libvorn_ffi_test.so" "testlib_pointer")

(show (subclassp (class fb) (class fa)))
(show (subclassp (class fa) (class fb)))
(defglobal b-object (make-of 5 "fb"))
(show (eq (class-of b-object) (class fb)))
(show (instancep b-object (class fa)))
(show (pointer-of-fa b-object))
(show (pointer-of-fa (make-of 6 "fa")))
(show (kind-of-error (lambda () (pointer-of-fa (make-of 7 "fc")))))
(show (kind-of-error (lambda () (pointer-of-fa (make-plain 8)))))
(show (kind-of-error (lambda () (pointer-of-fa 9))))
(show (pointer-of-any (make-plain 10)))
(show (eq (class-of (make-plain 11)) (class <foreign-object>)))
(show (eq (class-of (make-of 12 "<foreign-object>")) (class <foreign-object>)))

; Redefining fa below fb would make a cycle: fa stays as it was.
(defclass fa (fb) () (:metaclass <foreign-class>))
(show (subclassp (class fa) (class fb)))
(show (subclassp (class fb) (class fa)))
