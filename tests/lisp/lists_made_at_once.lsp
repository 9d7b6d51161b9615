;; Lists made at once (list, create-list, append, reverse, subseq) and elt of lists,
;; at the sizes where their cells span several runs and at the edges of their errors.
;; Each case prints its form, then "=>" and its value, or "!!" and the condition.
(defun text-of (x)
  (let ((s (create-string-output-stream)))
    (format s "~A" x)
    (get-output-stream-string s)))

;; The text after prefix in text, up to the next blank or the final parenthesis.
(defun field (text prefix)
  (let* ((start (+ (string-index prefix text) (length prefix)))
         (end (char-index #\space text start)))
    (subseq text start (if end end (- (length text) 1)))))

;; Strings and characters are shown with their syntax, also inside lists.
(defun show (out v)
  (cond ((consp v) (format out "(") (show-list out v) (format out ")"))
        ((or (stringp v) (characterp v)) (format out "~S" v))
        (t (format out "~A" v))))

(defun show-list (out l)
  (show out (car l))
  (cond ((consp (cdr l)) (format out " ") (show-list out (cdr l)))
        ((cdr l) (format out " . ") (show out (cdr l)))))

(defun describe-condition (out c)
  (format out "~A" (field (text-of c) "condition-name "))
  (if (instancep c (class <domain-error>))
      (progn (format out " ~A " (field (text-of (domain-error-expected-class c)) "<built-in-class> "))
             (show out (domain-error-object c)))))

(defmacro check (form)
  `(let ((out (standard-output)))
     (show out ',form)
     (block check
       (with-handler (lambda (c)
                       (format out " !! ")
                       (describe-condition out c)
                       (format out "~%")
                       (return-from check nil))
         (let ((v ,form))
           (format out " => ")
           (show out v)
           (format out "~%"))))))

;; (0 1 ... n-1), made one cons at a time, as the reference the others are held to.
(defun iota (n)
  (let ((l nil))
    (for ((i (- n 1) (- i 1)))
         ((< i 0) l)
      (setq l (cons i l)))))

(defun ring (items)
  (let ((l (append items '())))
    (set-cdr l (member (car (reverse items)) l))
    l))

(defun env-set-p (prefix)
  (let ((found nil))
    (mapc (lambda (e)
            (if (and (>= (length e) (length prefix)) (string= (subseq e 0 (length prefix)) prefix))
                (setq found t)))
          (get-environment))
    found))
;; More cells than one run holds; fewer under the collector stress mode, where every
;; cell is a collection and the runs are not used.
(defglobal *n* (if (env-set-p "VORN_GC_STRESS=1") 700 9000))
(defglobal *big* (iota *n*))
(defglobal *mid* (min 4096 (- *n* 1)))
;; The indices around the first poll of a walk that the list has.
(defun probes ()
  (let ((in-range nil))
    (mapc (lambda (i) (if (< i *n*) (setq in-range (cons i in-range))))
          (list 0 1 4094 4095 4096 4097 (- *n* 1)))
    (reverse in-range)))
(defglobal *r3* (ring '(a b c)))

;; list
(check (list 'a))
(check (list 1 "two" #\3 '(4) nil))
(check (let ((l (list 1 2 3))) (set-car 'x (cdr l)) l))
(check (equal (apply #'list *big*) *big*))
(check (eq (apply #'list *big*) *big*))

;; create-list
(check (create-list 0 'a))
(check (create-list 3))
(check (create-list 2 "s"))
(check (create-list -1 'a))
(check (create-list 'x))
(check (let ((l (create-list *n* 'z))) (list (= (length l) *n*) (elt l 0) (elt l (- *n* 1)) (member 'y l))))
(check (let ((l (create-list 3 0))) (set-car 1 l) l))

;; append
(check (append '(1 2) '(3) '() '(4 . 5)))
(check (append '(1) 2 '(3)))
(check (append '(1 2 . 3) '(4)))
(check (append '(1) '(2) 'x))
(check (append '() '() '()))
(check (equal (append *big* *big* '(end)) (append (reverse (reverse *big*)) *big* (list 'end))))
(check (let ((l (append *big* '(a)))) (list (= (length l) (+ *n* 1)) (= (elt l (- *n* 1)) (- *n* 1)) (elt l *n*))))
(check (let* ((a (list 1 2)) (c (append a '(3)))) (set-car 'x c) (list a c)))
(check (let* ((tail (list 'end)) (c (append *big* tail))) (eq (member 'end c) tail)))

;; reverse and nreverse
(check (reverse '(1 2 3)))
(check (reverse '()))
(check (reverse '(1 2 . 3)))
(check (reverse 5))
(check (let ((l (list 1 2 3))) (list (nreverse l) l)))
(check (let ((r (reverse *big*)))
         (equal (mapcar (lambda (i) (elt r i)) (probes)) (mapcar (lambda (i) (- *n* 1 i)) (probes)))))

;; subseq of lists
(check (subseq '(a b c d) 1 3))
(check (subseq '(a b c d) 4 4))
(check (subseq '(a b c) 1 5))
(check (subseq '(a b . c) 0 3))
(check (subseq '(a b c) -1 2))
(check (let* ((l (list 1 2 3)) (s (subseq l 0 3))) (set-car 'x s) (list l s)))
(check (equal (subseq *big* 100 (- *n* 100)) (reverse (member (- *n* 101) (reverse (member 100 *big*))))))
(check (subseq *r3* 2 6))

;; elt of lists: the short walk and the long one, the last cell, and past it
(check (elt '(a b c) 0))
(check (elt '(a b c) 2))
(check (elt '(a b c) 3))
(check (elt '(a b c) -1))
(check (elt '(a b . c) 1))
(check (elt '(a b . c) 2))
(check (elt '() 0))
(check (elt '(a) 100000000))
(check (equal (mapcar (lambda (i) (elt *big* i)) (probes)) (probes)))
(check (elt *big* *n*))
(check (elt *big* -4096))
(check (elt *r3* 4))
(check (elt *r3* 5000))
(check (elt *r3* 123457))
(check (set-elt 'x *big* *mid*))
(check (list (= (elt *big* (- *mid* 1)) (- *mid* 1)) (elt *big* *mid*)))
(check (set-elt 'x *big* *n*))
