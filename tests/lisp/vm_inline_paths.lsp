; The inline cases of generated code beside their general cases: + and - of values
; already on the stack, numeric comparisons of stack values and of locals whose truth
; value is pushed or tested through not, car and cdr, set-local and constants.
(defun show (x) (format (standard-output) "~S~%" x))
(defun id (x) x)
(defun try (f :rest args)
  (catch 'failed
    (with-handler (lambda (c) (throw 'failed (if (instancep c (class <domain-error>)) 'domain-error c)))
      (apply f args))))

; + and - whose operands are results of calls.
(defun add-ss (a b) (+ (id a) (id b)))
(defun sub-ss (a b) (- (id a) (id b)))
(defun add-sss (a b c) (+ (id a) (id b) (id c)))
(defun arith (a b) (list (try #'add-ss a b) (try #'sub-ss a b) (try #'sub-ss b a)))
(show (arith 5 7))
(show (arith 2147483647 1))
(show (arith -2147483648 1))
(show (arith -2147483648 -2147483648))
(show (arith 2147483647 -2147483648))
(show (arith 1.5 2))
(show (arith 'x 1))
(show (arith 1 "y"))
(show (list (add-sss 1 2 3) (add-sss 2147483647 1 -1) (try #'add-sss 1 2 'z)))

; Comparisons of stack values: the truth value, under if, and under not and null.
(defun cmp-values (a b)
  (list (= (id a) (id b)) (/= (id a) (id b)) (< (id a) (id b))
        (<= (id a) (id b)) (> (id a) (id b)) (>= (id a) (id b))))
(defun cmp-if (a b)
  (list (if (= (id a) (id b)) 'y 'n) (if (/= (id a) (id b)) 'y 'n) (if (< (id a) (id b)) 'y 'n)
        (if (<= (id a) (id b)) 'y 'n) (if (> (id a) (id b)) 'y 'n) (if (>= (id a) (id b)) 'y 'n)))
(defun cmp-not-if (a b)
  (list (if (not (= (id a) (id b))) 'y 'n) (if (null (< (id a) (id b))) 'y 'n)
        (if (not (<= (id a) (id b))) 'y 'n) (if (not (> (id a) (id b))) 'y 'n)))
(defun cmp-all (a b) (list (try #'cmp-values a b) (try #'cmp-if a b) (try #'cmp-not-if a b)))
(show (cmp-all 3 3))
(show (cmp-all -2147483648 2147483647))
(show (cmp-all 2147483647 -2147483648))
(show (cmp-all 2 2.0))
(show (cmp-all 2.5 2))
(show (cmp-all 1 'a))

; Fused comparisons of locals and constants whose truth value is pushed, or tested
; through not.
(defun lt-lk (a) (< a 5))
(defun le-kl (a) (<= 5 a))
(defun eq-ll (a b) (= a b))
(defun ne-lk (a) (/= a 0))
(defun gt-ll (a b) (> a b))
(defun not-lt-ll (a b) (if (not (< a b)) 'not-less 'less))
(defun null-eq-lk (a) (if (null (= a 0)) 'non-zero 'zero))
(defun fused (a b)
  (list (try #'lt-lk a) (try #'le-kl a) (try #'eq-ll a b) (try #'ne-lk a) (try #'gt-ll a b)
        (try #'not-lt-ll a b) (try #'null-eq-lk a)))
(show (fused 4 4))
(show (fused 5 9))
(show (fused 0 -1))
(show (fused 4.5 4.5))
(show (fused 5.0 5))
(show (fused nil 1))

; car and cdr of conses, of nil and of things that are not lists.
(defun car-of (x) (car x))
(defun cdr-of (x) (cdr x))
(defun cadr-of (x) (car (cdr x)))
(defun lists (x) (list (try #'car-of x) (try #'cdr-of x) (try #'cadr-of x)))
(show (lists '(1 2 3)))
(show (lists '(a . b)))
(show (lists (list #\x "s" 1.5)))
(show (lists '((1) (2 . 3))))
(show (lists nil))
(show (lists 7))
(show (lists "abc"))
(show (lists #(1 2)))

; set-local keeps the assigned value as the form's value.
(defun assign (a)
  (let ((x a) (y 0))
    (list (setq y (+ x 1)) (setq x (car (list y))) x y (setq a 'done) a)))
(show (assign 41))

; Constants of every immediate kind and some on the heap.
(defun constants () (list 0 -1 2147483647 -2147483648 1.25 #\a #\Newline nil t 'sym "str" '(1 2) #(3)))
(show (constants))

; for loops on the stack step all their variables at once, from the old values, with
; one to five variables (a variable without a step keeps its value).
(show (for ((i 0 (+ i 1))) ((= i 7) i)))
(show (for ((a 0 b) (b 1 (+ a b))) ((> a 50) (list a b))))
(show (for ((i 0 (+ i 1)) (acc nil (cons i acc)) (k 'same)) ((= i 4) (list i acc k))))
(show (for ((a 1 b) (b 2 c) (c 3 d) (d 4 a) (n 0 (+ n 1))) ((= n 3) (list a b c d n))))
(show (for ((a 1 b) (b 2 c) (c 3 d) (d 4 a)) ((= a 2) (list a b c d))))
(show (let ((total 0)) (for ((i 0 (+ i 1))) ((= i 10) total) (setq total (+ total i)))))

; aref and set-aref of general vectors inline; strings, arrays, bad indexes and
; literal (immutable) vectors through the primitives.
(defun ref (v i) (aref v i))
(defun set-ref (v i x) (setf (aref v i) x))
(defun fails (f :rest args)
  (catch 'failed
    (with-handler (lambda (c) (throw 'failed (if (instancep c (class <domain-error>)) 'domain-error 'error)))
      (apply f args))))
(let ((v (create-vector 3 0)))
  (show (list (set-ref v 0 'a) (set-ref v 2 "c") v (ref v 0) (ref v 1) (ref v 2)))
  (show (list (fails #'ref v 3) (fails #'ref v -1) (fails #'ref v 1.0) (fails #'ref v 'x)
              (fails #'set-ref v 3 'x) (fails #'set-ref v -1 'x) (fails #'set-ref v nil 'x) v)))
(show (list (ref "abc" 1) (fails #'ref "abc" 3) (ref (create-array '(3) 7) 2) (fails #'ref nil 0)))
(show (list (fails #'set-ref #(1 2) 0 9) (let ((s (create-string 2 #\a))) (set-ref s 1 #\z) s)))
