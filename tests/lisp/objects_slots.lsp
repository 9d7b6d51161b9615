;; Classes and instances: accessors, readers, writers and boundp made by defclass,
;; initargs and initforms, initialize-object methods, abstract classes, unbound slots,
;; redefinition, report-condition, class-of, instancep and subclassp.
(defun show (label value) (format (standard-output) "~A: ~A~%" label value))
(defun error-name (c)
  (let ((s (create-string-output-stream)))
    (format s "~A" c)
    (let* ((text (get-output-stream-string s))
           (start (+ (string-index "condition-name " text) 15))
           (space (char-index #\space text start))
           (close (char-index #\) text start)))
      (subseq text start (if (and space (< space close)) space close)))))
(defmacro try (form)
  `(catch 'failed
     (with-handler (lambda (c) (throw 'failed (list 'error (error-name c))))
       ,form)))

(defglobal *serial* 0)
(defun next-serial () (setq *serial* (+ *serial* 1)))

(defclass point ()
  ((x :initarg x :initform 0 :accessor point-x)
   (y :initarg y :reader point-y :writer set-point-y :boundp point-y-p)
   (serial :initform (next-serial) :reader serial-of)
   (sum :accessor point-sum)))

(defglobal p (create (class point) 'x 3 'y 4))
(show "x" (point-x p))
(show "y" (point-y p))
(show "bound" (point-y-p p))
(show "serial" (serial-of p))
(defglobal q (create (class point)))
(show "default x" (point-x q))
(show "unbound y" (point-y-p q))
(show "read unbound" (try (point-y q)))
(show "serial per instance" (list (serial-of p) (serial-of q)))
(show "writer" (set-point-y 10 q))
(show "written" (point-y q))
;; (setf (accessor obj) v) stores into the slot the accessor reads.
(setf (point-x p) 30)
(show "setf accessor" (point-x p))
(show "dangling initarg" (point-x (create (class point) 'x 8 'y)))

;; An after method on initialize-object sees the filled slots; create still returns
;; the instance.
(defmethod initialize-object :after ((p point) initargs)
  (setf (point-sum p) (+ (point-x p) (if (point-y-p p) (point-y p) 0))))
(defglobal r (create (class point) 'x 1 'y 2))
(show "after initialize" (point-sum r))
(show "create returns the instance" (instancep r (class point)))

;; Subclasses: their slot records come first, the superclass's initform fills what
;; they leave.
(defclass point3 (point) ((x :initform 100) (z :initarg z :initform 0 :accessor point-z)))
(defglobal s (create (class point3) 'z 5))
(show "sub initform wins" (point-x s))
(show "sub slot" (point-z s))
(show "inherited reader" (serial-of s))
(show "inherited after method" (point-sum s))

;; Abstract classes and create of a non-standard class.
(defclass shape () () (:abstractp t))
(defclass square (shape) ((side :initarg side :reader side)))
(show "abstract" (try (create (class shape))))
(show "concrete" (side (create (class square) 'side 2)))
(show "built-in" (try (create (class <integer>))))

;; A slot named without options has no accessor but can still hold a value.
(defclass bag () (contents (label)))
(show "bag" (class-of (create (class bag))))

;; Redefinition leaves old instances on the invalid record.
(defclass version () ((v :initarg v :reader v-of)))
(defglobal old (create (class version) 'v 1))
(show "before redefinition" (v-of old))
(defclass version () ((v :initarg v :reader v-of)))
(show "old instance" (try (v-of old)))
(show "old class" (class-of old))
(show "new instance" (v-of (create (class version) 'v 2)))

;; report-condition writes the printed form of a condition.
(defun caught (thunk) (catch 'c (with-handler (lambda (c) (throw 'c c)) (funcall thunk))))
(defglobal boom (caught (lambda () (error "boom ~A" 42))))
(defglobal reported (let ((out (create-string-output-stream)))
                      (show "report-condition returns" (report-condition boom out))
                      (get-output-stream-string out)))
(defglobal printed (let ((out (create-string-output-stream)))
                     (format out "~A" boom)
                     (get-output-stream-string out)))
(show "report is the printed form" (list (string= reported printed) (if (string-index "format-string boom ~A" reported) t nil)
                                         (> (length reported) 0)))
(show "report on a non-stream" (try (report-condition (caught (lambda () (car 1))) 5)))

;; class-of, instancep and subclassp.
(show "class-of nil" (class-of nil))
(show "class-of 1" (class-of 1))
(show "class-of point" (class-of p))
(show "instancep" (list (instancep s (class point)) (instancep p (class point3))
                         (instancep p (class <standard-object>)) (instancep p (class <object>))
                         (instancep 1 (class <integer>)) (instancep 1 (class point))))
(show "subclassp" (list (subclassp (class point3) (class point)) (subclassp (class point) (class point3))
                         (subclassp (class point) (class <standard-object>))
                         (subclassp (class <integer>) (class <number>))
                         (subclassp (class <integer>) (class point))))
