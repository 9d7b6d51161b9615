;; Faults found in the object system, one case each.
(defun show (label value) (format (standard-output) "~A: ~A~%" label value))
(defglobal *seen* nil)

;; An around method's call-next-method handed the primary method garbage for its
;; arguments.
(defgeneric times-ten (x))
(defmethod times-ten ((x <integer>)) (* x 10))
(defmethod times-ten :around ((x <integer>)) (+ 1 (call-next-method)))
(show "around passes the arguments" (times-ten 5))

;; A primary method that assigned its parameter changed what the after methods saw.
(defgeneric assigns (x))
(defmethod assigns ((x <integer>)) (setq x 100) x)
(defmethod assigns :after ((x <integer>)) (setq *seen* x))
(show "primary assigns" (list (assigns 5) *seen*))

;; With several superclasses the rightmost one used to rank highest.
(defclass left () ())
(defclass right () ())
(defclass both (left right) ())
(defgeneric side (x))
(defmethod side ((x left)) 'left)
(defmethod side ((x right)) 'right)
(show "leftmost superclass first" (side (create (class both))))

;; Redefining an intermediate class left the old dispatch cached.
(defclass a0 () ())
(defclass b0 () ())
(defclass mid0 (a0) ())
(defclass leaf0 (mid0) ())
(defgeneric which (x))
(defmethod which ((x a0)) 'a0)
(defmethod which ((x b0)) 'b0)
(defglobal leaf (create (class leaf0)))
(show "before redefinition" (which leaf))
(defclass mid0 (b0) ())
(show "after redefinition" (which leaf))

;; (setf (accessor obj) v) stored under the accessor's name, leaving the slot alone.
(defclass cell () ((contents :initarg contents :accessor cell-contents)))
(defglobal c (create (class cell) 'contents 1))
(setf (cell-contents c) 2)
(show "setf accessor" (cell-contents c))

;; A defmethod run inside a method combination empties the cache that held the running
;; effective method; the rest of the combination must still run safely.
(defun churn (n) (let ((l nil)) (for ((i 0 (+ i 1))) ((= i n) (length l)) (setq l (cons (list i i) l)))))
(defgeneric redefined-while-running (x))
(defmethod redefined-while-running ((x <integer>)) (list 'primary x))
(defmethod redefined-while-running :before ((x <integer>))
  (eval '(defmethod redefined-while-running :before ((x <float>)) nil))
  (churn 2000))
(defmethod redefined-while-running :after ((x <integer>)) (churn 2000) (setq *seen* 'after-ran))
(show "defmethod during the combination" (list (redefined-while-running 1) *seen*))

;; A class whose superclass chain leads back to it is refused.
(defclass loop-a () ())
(defclass loop-b (loop-a) ())
(show "cycle refused" (catch 'e (with-handler (lambda (c) (throw 'e 'refused)) (eval '(defclass loop-a (loop-b) ())))))
(show "old class kept" (subclassp (class loop-b) (class loop-a)))

;; An unknown slot option was an internal system-error; it is a violation that names
;; the option.
(defun condition-text (form)
  (catch 'e (with-handler (lambda (c) (throw 'e (let ((s (create-string-output-stream)))
                                                   (format s "~A" c) (get-output-stream-string s))))
              (eval form))))
(show "unknown slot option" (condition-text '(defclass bad-option () ((x foo 1)))))
(show "non-keyword slot options" (condition-text '(defclass bad-options () ((e r || r e)))))
(defclass fine-options () ((x :initform 1 :reader fine-x)))
(show "known options still work" (fine-x (create (class fine-options))))
