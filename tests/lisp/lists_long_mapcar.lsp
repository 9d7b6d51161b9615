;; Each case prints its form, then "=>" and its value, or "!!" and the name of the
;; condition it signalled (for a domain-error also the expected class and the object).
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

;; mapcar of a list longer than the value stack is deep: the results are
;; collected in one stack slot, not left on the stack until the end.
(check (length (mapcar #'identity (create-list 20000 0))))
