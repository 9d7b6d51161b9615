; Each declared class arrives in the C type native code declares for it, however many
; parameters of each kind there are: integers, floats, strings and references mixed over
; twenty parameters; a float before a reference; a procedure that uses the system's libm.
(defun show (x) (format (standard-output) "~A~%" x))

(deflink mixed ((i0 <integer>) (f0 <float>) (s0 <string>) r0 (g0 <float>)
                (i1 <integer>) (f1 <float>) (s1 <string>) r1 (g1 <float>)
                (i2 <integer>) (f2 <float>) (s2 <string>) r2 (g2 <float>)
                (i3 <integer>) (f3 <float>) (s3 <string>) r3 (g3 <float>))
  "libvorn_ffi_test.so" "testlib_mixed")
(show (mixed 1 0.5 "a" 10 -1.25
             -2 1.5 "bc" 20 2.25
             2147483647 2.5 "def" -30 3.25
             -2147483648 3.5 "" 40 4.5))
(show (mixed 0 0.0 "x" 0 0.0 0 0.0 "y" 0 0.0 0 0.0 "z" 0 0.0 7 -0.5 "w" 8 1e10))
; A reference that is not an integer: the procedure's read fails and the call signals.
(show (catch 'failed
        (with-handler (lambda (c) (throw 'failed (instancep c (class <domain-error>))))
          (mixed 0 0.0 "x" 'not-an-integer 0.0 0 0.0 "y" 0 0.0 0 0.0 "z" 0 0.0 7 -0.5 "w" 8 1.0))))

(deflink float-then-ref ((x <float>) r) "libvorn_ffi_test.so" "testlib_float_then_ref")
(show (float-then-ref 1.0 '(the list comes back)))
(show (float-then-ref -2.5 "and a string"))

(deflink cosine ((x <float>)) "libvorn_ffi_test.so" "testlib_cosf")
(show (cosine 0.0))
(show (< (abs (+ (cosine 3.14159265) 1.0)) 0.000001))
(show (< (abs (- (cosine 1.0) 0.5403023)) 0.000001))
