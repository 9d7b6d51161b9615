;; defgeneric accepted a lambda list that names a constant, (defgeneric g (t)), or a
;; parameter twice. Its parameters are now checked as defun's are: each case prints the
;; form and the name of the condition it signals, or its value.
(defun text-of (x)
  (let ((s (create-string-output-stream)))
    (format s "~A" x)
    (get-output-stream-string s)))

(defun condition-name-of (c)
  (let* ((text (text-of c))
         (start (+ (string-index "condition-name " text) 15))
         (end (string-index " at " text start)))
    (subseq text start (if end end (- (length text) 1)))))

(defmacro check (form)
  `(block check
     (with-handler (lambda (c)
                     (format (standard-output) "~A !! ~A~%" ',form (condition-name-of c))
                     (return-from check nil))
       (format (standard-output) "~A => ~A~%" ',form (eval ',form)))))

(defconstant +limit+ 10)

;; constants and keywords as parameters, as defun refuses them
(check (defun f (t) 1))
(check (defgeneric g (t)))
(check (defgeneric g (nil)))
(check (defgeneric g (x t)))
(check (defgeneric g (x :rest t)))
(check (defgeneric g (:key)))
(check (defgeneric g (*pi*)))
(check (defgeneric g (+limit+)))
;; a name given twice
(check (defun f (x x) 1))
(check (defgeneric g (x x)))
(check (defgeneric g (x y :rest x)))
;; other malformed lists, refused before as now
(check (defgeneric g (1)))
(check (defgeneric g (a:b)))
(check (defgeneric g (x . y)))
(check (defgeneric g (:rest)))
(check (defgeneric g (:rest x y)))
(check (defgeneric g x))
;; well-formed lists
(check (defgeneric g ()))
(check (defgeneric g (x y :rest z)))
(check (defgeneric g (&rest z)))

;; A refused definition leaves the earlier generic function in place.
(defgeneric kept (x))
(defmethod kept ((x <integer>)) 'kept)
(check (defgeneric kept (t)))
(check (kept 1))
