;; Walks over circular lists used never to end. Each case prints its form, then "=>"
;; and its value, or "!!", the condition's name, and for a domain-error the expected
;; class and which object was reported.
(defun text-of (x)
  (let ((s (create-string-output-stream)))
    (format s "~A" x)
    (get-output-stream-string s)))

(defun field (text prefix)
  (let* ((start (+ (string-index prefix text) (length prefix)))
         (end (char-index #\space text start)))
    (subseq text start (if end end (- (length text) 1)))))

(defun last-cell (l) (if (consp (cdr l)) (last-cell (cdr l)) l))

;; A fresh list of the items whose last cdr points back to its first cell.
(defun ring (items)
  (let ((l (append items '())))
    (set-cdr l (last-cell l))
    l))

(defglobal *r1* (ring '(a)))
(defglobal *r3* (ring '(a b c)))
(defglobal *lead* (cons 'p (cons 'q *r3*)))          ; a lead-in of two cells, then the ring
(defun env-set-p (prefix)
  (let ((found nil))
    (mapc (lambda (e)
            (if (and (>= (length e) (length prefix)) (string= (subseq e 0 (length prefix)) prefix))
                (setq found t)))
          (get-environment))
    found))
;; Longer than the stretch a walk takes before it starts looking for a cycle (shorter
;; under the collector stress mode, where every allocation collects).
(defglobal *scale* (if (env-set-p "VORN_GC_STRESS=1") 1 100))
(defglobal *long* (append (create-list (* 50 *scale*) 'y) (ring (create-list (* 90 *scale*) 'z))))
(defglobal *alist* (ring (list '(a . 1) '(b . 2))))

;; Which of the globals an object is, so that no circular list is printed.
(defun name-of (x)
  (cond ((eq x *r1*) '*r1*) ((eq x *r3*) '*r3*) ((eq x *lead*) '*lead*)
        ((eq x *long*) '*long*) ((eq x *alist*) '*alist*) (t x)))

(defmacro check (form)
  `(let ((out (standard-output)))
     (format out "~A" ',form)
     (block check
       (with-handler (lambda (c)
                       (format out " !! ~A" (field (text-of c) "condition-name "))
                       (if (instancep c (class <domain-error>))
                           (format out " ~A ~A"
                                   (field (text-of (domain-error-expected-class c)) "<built-in-class> ")
                                   (name-of (domain-error-object c))))
                       (format out "~%")
                       (return-from check nil))
         (let ((v ,form))
           (format out " => ~A~%" (name-of v)))))))

;; the length and the copying walks
(check (length *r1*))
(check (length *r3*))
(check (length *lead*))
(check (length *long*))
(check (reverse *r3*))
(check (nreverse *lead*))
(check (append *r3* '(1)))
(check (append '(1) *lead* '(2)))
(check (eq (cdr (append '(1) *r3*)) *r3*))    ; the last list is shared, not walked
(check (convert *r3* <general-vector>))
(check (convert *long* <general-vector>))

;; searching
(check (member 'd *r3*))
(check (member 'd *long*))
(check (eq (member 'a *lead*) *r3*))     ; found before the walk comes round
(check (assoc 'c *alist*))
(check (assoc 'b *alist*))

;; mapping: refused when every list is circular, ended by the shortest list otherwise
(check (mapcar #'list *r3*))
(check (mapc #'list *lead*))
(check (mapcan #'list *r1*))
(check (maplist #'list *r3*))
(check (mapl #'list *long*))
(check (mapcon #'list *r3*))
(check (mapcar #'list *r1* *r3*))
(check (mapcar #'cons '(1 2 3 4) *r3*))
(check (mapc #'list *r3* '(1 2)))
(check (mapcan (lambda (x) *r3*) '(1 2)))
(check (mapcon (lambda (l) (list (car l))) (list 1 2 3)))

;; sequences
(check (map-into *r3* #'list '(1 2)))
(check (map-into (list 1 2 3) #'list *r3*))
(check (elt *lead* 7))
(check (subseq *r3* 1 6))
(check (create-array *r3* 0))

;; forms that are circular lists
(check (apply #'list *r3*))
(check (eval (let ((f (list '+ 1))) (set-cdr (cdr f) (cdr f)) f)))
(check (eval (list 'quote *r3*)))
