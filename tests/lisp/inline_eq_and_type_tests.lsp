;; eq, eql and the type tests on every kind of value, compiled inline: as values, under
;; an if, and under an if through not. One line of tests per value in *kinds*, then
;; the table of eql of every value with every other, then any pair where eq, eql and
;; eql under an if disagree (none).
(defun pr (x) (format (standard-output) "~S~%" x))
(defun each (f l) (for ((l l (cdr l))) ((null l) nil) (funcall f (car l))))
(defglobal *cons* (cons 1 2))
(defglobal *string* "ab")
(defglobal *vector* (vector 1))
(defglobal *kinds*
  (list 7 -7 1.5 0.0 -0.0 #\a #\b nil 'a 'b *cons* (cons 1 2) *string* (string-append "a" "b")
        *vector* #'car (lambda (x) x) 1.0))
(defun tests (v)
  (list (consp v) (listp v) (symbolp v) (numberp v) (integerp v) (floatp v) (characterp v)
        (stringp v) (general-vector-p v) (basic-vector-p v) (functionp v)
        (if (consp v) 'then 'else) (if (not (symbolp v)) 'then 'else)
        (if (numberp v) 'then 'else) (if (null (listp v)) 'then 'else)))
(each (lambda (v) (pr (tests v))) *kinds*)
;; 1 where eql holds, 0 where not.
(defun row (a)
  (let ((r nil))
    (each (lambda (b) (setq r (cons (if (eql a b) 1 0) r))) *kinds*)
    (reverse r)))
(each (lambda (a) (pr (row a))) *kinds*)
(each (lambda (a)
        (each (lambda (b)
                (if (not (eq (eq a b) (eql a b))) (pr (list 'differ (row a))))
                (if (not (eq (if (eql a b) t nil) (eql a b))) (pr (list 'if-differs (row a)))))
              *kinds*))
      *kinds*)
;; eq and eql of values computed on the stack, in and out of an if.
(defun kind (x)
  (cond ((eq x 'a) 'is-a) ((eql x 1.5) 'one-and-half) ((eql x 0.0) 'zero)
        ((eq x (car (list nil))) 'nil) ((eql x #\a) 'char-a) (t 'other)))
(pr (list (kind 'a) (kind 1.5) (kind -0.0) (kind 0.0) (kind nil) (kind #\a) (kind #\b) (kind 3)))
(pr (list (eq (car *kinds*) 7) (eql (car (cdr (cdr *kinds*))) 1.5) (eq *cons* (car (list *cons*)))
          (eql *string* (car (list (string-append "a" "b"))))))
