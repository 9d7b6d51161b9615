; Calls, closures and local functions as programs use them.
(defun show (x) (format (standard-output) "~A~%" x))

; Recursion, self calls and tail calls.
(defun fact (n) (if (= n 0) 1 (* n (fact (- n 1)))))
(show (fact 10))
(defun count-down (n acc) (if (= n 0) acc (count-down (- n 1) (+ acc 1))))
(show (count-down 8000 0))

; Redefining a function while it runs: the running code finishes with itself.
(defun shrinking (n)
  (if (= n 3) (eval '(defun shrinking (n) 'replaced)))
  (if (= n 0) 'done (shrinking (- n 1))))
(show (shrinking 5))
(show (shrinking 5))

; Rest parameters, funcall and apply.
(defun spread (a :rest r) (list a r))
(show (spread 1))
(show (spread 1 2 3))
(show (apply #'spread 1 '(2 3)))
(show (funcall (lambda (:rest all) all)))

; Closures capture variables, not values; each let makes its own frame.
(defun make-counter ()
  (let ((n 0)) (lambda () (setq n (+ n 1)))))
(let ((a (make-counter)) (b (make-counter)))
  (funcall a) (funcall a)
  (show (list (funcall a) (funcall b))))
(show (mapcar (lambda (f) (funcall f))
              (let ((fs nil))
                (for ((i 0 (+ i 1))) ((= i 3) fs)
                  (let ((j i)) (setq fs (cons (lambda () j) fs)))))))

; Local functions see each other (labels) or the outer definition (flet).
(show (labels ((even? (n) (if (= n 0) t (odd? (- n 1))))
               (odd? (n) (if (= n 0) nil (even? (- n 1)))))
        (list (even? 10) (odd? 7))))
(defun twice (x) (* x 2))
(show (flet ((twice (x) (+ 1 (twice x)))) (twice 5)))

; Quasiquote splicing leaves the spliced list alone.
(let ((xs (list 1 2)))
  (show `(a ,@xs b ,@xs))
  (show xs))

; apply on a circular list was a stack-overflow after filling the stack; dotted and
; circular lists are both improper-argument-list before anything is spread.
(defun apply-fails (list)
  (catch 'e (with-handler (lambda (c) (throw 'e (class-of c))) (apply #'list 0 list))))
(let ((one (list 1)) (three (list 1 2 3)))
  (set-cdr one one)
  (set-cdr (cdr three) (cdr (cdr three)))
  (show (list (apply-fails one) (apply-fails three) (apply-fails '(1 2 . 3)) (apply-fails '(1 2 3)))))
