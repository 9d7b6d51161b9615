;; Instance slots laid out by class: values survive redefinitions of superclasses, names
;; the class does not declare, initialisation order and the printed form.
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
(defglobal *order* nil)
(defun note (x) (setq *order* (cons x *order*)) x)

;; The printed form lists the bound slots newest first, as they were filled.
(defclass shape () ((name :initarg name :accessor shape-name)))
(defclass rect (shape) ((w :initarg w :accessor rect-w) (h :initarg h :accessor rect-h)))
(defglobal r (create (class rect) 'w 2 'h 3))
(show "printed" r)
(setf (shape-name r) 'box)
(show "printed after a store" r)
(show "unbound inherited slot" (try (shape-name (create (class rect) 'w 1))))

;; Names without a slot record, and names no class declares, still hold values: a
;; setf through a name that is no accessor stores under that name.
(defclass bag (shape) (contents (label)))
(defglobal b (create (class bag) 'name 'sack))
(setf (contents b) '(1 2))
(setf (colour b) 'red)
(setf (contents b) '(3))
(setf (shape-name b) 'pouch)
(show "printed bag" b)

;; A superclass redefined with more slots: instances made before keep their values and
;; accessors; instances made after have the new slots.
(defclass base () ((a :initarg a :accessor base-a)))
(defclass derived (base) ((d :initarg d :accessor derived-d)))
(defglobal before (create (class derived) 'a 1 'd 2))
(defclass base () ((a :initarg a :accessor base-a) (extra :initform 'fresh :accessor base-extra)))
(defglobal after (create (class derived) 'a 10 'd 20))
(show "old instance" (list (base-a before) (derived-d before)))
(show "old instance lacks the new slot" (try (base-extra before)))
(setf (base-extra before) 'set-later)
(show "stored later" (base-extra before))
(show "new instance" (list (base-a after) (derived-d after) (base-extra after)))
(show "initialize-object on an old instance" (base-extra (initialize-object before '())))

;; Initialisation: the class's own slots before its superclasses', initforms in that
;; order, the first of a repeated initarg wins, unknown initargs are ignored.
(defclass left () ((l :initform (note 'l) :accessor left-l)))
(defclass right () ((r :initform (note 'r) :accessor right-r)))
(defclass both (left right) ((own :initform (note 'own)) (l :initarg l)))
(defglobal x (create (class both) 'l 'given 'l 'second 'unknown 5))
(show "initform order" (reverse *order*))
(show "first initarg wins" (left-l x))
(setq *order* nil)
(create (class both))
(show "subclass slot without value falls back" (reverse *order*))

;; An initform that stores into another slot of the instance it reaches.
(defglobal *latest* nil)
(defclass chained ()
  ((first :initform (progn (setf (chained-second *latest*) 'early) 1) :accessor chained-first)
   (second :initform 2 :accessor chained-second)))
(defmethod initialize-object :before ((c chained) initargs) (setq *latest* c))
(defglobal ch (create (class chained)))
(show "slot stored by an earlier initform" (list (chained-first ch) (chained-second ch)))

;; A superclass that is not defined: the class's own initforms run, then invalid-class.
(defclass orphan (missing-parent) ((o :initform (note 'orphan-initform))))
(setq *order* nil)
(show "missing superclass" (try (create (class orphan))))
(show "own initform ran first" *order*)
(defclass missing-parent () ((p :initform 'parent :reader parent-p)))
(show "superclass defined later" (parent-p (create (class orphan))))

;; Many instances under the collector: each keeps its own values.
(defclass pair () ((left :initarg left :reader pair-left) (right :initarg right :reader pair-right)))
(defun build (n acc) (if (= n 0) acc (build (- n 1) (cons (create (class pair) 'left n 'right (list n)) acc))))
(defun sum (l acc) (if (null l) acc (sum (cdr l) (+ acc (pair-left (car l)) (car (pair-right (car l)))))))
(show "many instances" (sum (build 2000 nil) 0))

;; An instance that holds itself prints the inner one as a loop.
(defclass loop-box () ((me :accessor me)))
(defglobal lb (create (class loop-box)))
(setf (me lb) lb)
(defglobal lb-text (let ((s (create-string-output-stream))) (format s "~A" lb) (get-output-stream-string s)))
(show "self loop" (subseq lb-text 0 (string-index "#cons-loop" lb-text)))
