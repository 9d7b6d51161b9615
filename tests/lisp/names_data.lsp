; Symbols, generated symbols, properties, constants, built-in class bits and the
; comparisons eq, eql and equal.
(defun show (x) (format (standard-output) "~A~%" x))
(defun caught (thunk)
  (catch 'done (with-handler (lambda (c) (throw 'done c)) (funcall thunk))))

; Symbols are unique by name and keyword flag; generated ones never by name.
(show (list (gensym) (gensym)))
(show (eq 'foo 'foo))
(show (eq 'foo ':foo))
(show (eq 'a:b 'b))
(show (eq '|#g1| (gensym)))

; Properties of a name in the current package, keyed by symbol identity.
(show (property 'a 'p))
(show (set-property 1 'a 'p))
(show (property 'a 'p))
(show (set-property 2 'a 'p))
(show (property 'a 'p))
(show (property 'a 'q 7))
(show (remove-property 'a 'p))
(show (remove-property 'a 'p))
(show (set-property 'x nil nil))
(show (property nil nil))
(let ((c (caught (lambda () (property 'a 5)))))
  (show (list (class-of c) (domain-error-object c) (domain-error-expected-class c))))
(show (class-of (caught (lambda () (property 'a:b 'c)))))

; Constants.
(show *pi*)
(show (= *pi* (* 4 (atan2 1 1))))
(show (> *most-positive-float* 1e38))
(show (< *most-negative-float* -1e38))
(show (list t nil))

; Built-in class bits: subclassing is bit inclusion.
(show (list (subclassp (class <string>) (class <basic-vector>))
            (subclassp (class <string>) (class <basic-array>))
            (subclassp (class <string>) (class <general-vector>))))
(show (list (subclassp (class <null>) (class <symbol>))
            (subclassp (class <null>) (class <list>))
            (subclassp (class <integer>) (class <float>))))
(show (list (subclassp (class <division-by-zero>) (class <arithmetic-error>))
            (subclassp (class <division-by-zero>) (class <error>))
            (subclassp (class <division-by-zero>) (class <serious-condition>))
            (subclassp (class <division-by-zero>) (class <violation>))))
(show (class-of nil))
(show (class-of (caught (lambda () (car 1)))))
(show (class-of (caught (lambda () (div 1 0)))))

; eq, eql, equal.
(show (list (eq 3 3) (eq 1.5 1.5) (eq #\a #\a) (eql 0.0 -0.0)))
(show (list (eql "ab" "ab") (equal (create-string 2 #\a) "aa") (equal "ab" 'ab)))
(show (list (equal '(1 (2 3) . 4) (cons 1 (cons (list 2 3) 4))) (equal '(1 2) '(1 2 . nil))
            (equal '(1 2) '(1 2 3))))
(show (equal #2a((1 2 3) (4 5 6)) #2a((1 2) (3 4) (5 6))))
(show (equal #(1 "x" (2)) (vector 1 "x" (list 2))))
(show (equal nil '()))
