;; Generic calls that skip the combination frame (a lone method on the arguments in
;; place, create without an initargs list) and the next-method context: each must
;; behave as the full combination does.
(defun show (label value) (format (standard-output) "~A: ~A~%" label value))
(defun refused (thunk)
  (catch 'refused
    (with-handler (lambda (c) (throw 'refused c)) (funcall thunk))))
(defglobal *seen* nil)

;; A lone method that assigns its parameter, on the stack and captured.
(defgeneric bump (x))
(defmethod bump ((x <integer>)) (setq x (+ x 1)) x)
(let ((v 5)) (show "lone method assigns its parameter" (list (bump v) (bump v) v)))
(defgeneric keep (x))
(defmethod keep ((x <integer>)) (lambda () (setq x (+ x 1)) x))
(let ((f (keep 1)) (g (keep 10)))
  (show "captured parameters stay apart" (list (funcall f) (funcall f) (funcall g))))
(defgeneric two (a b))
(defmethod two ((a <integer>) (b <integer>)) (list b a))
(show "lone method with two arguments" (list (two 1 2) (two 3 4)))

;; A method added once the lone method is cached joins the next call.
(defgeneric grows (x))
(defmethod grows ((x <integer>)) (list 'primary x))
(show "lone before" (grows 1))
(defmethod grows :before ((x <integer>)) (setq *seen* x))
(show "after a before method" (list (grows 2) *seen*))
(defmethod grows ((x <number>)) (list 'number x))
(defmethod grows ((x <integer>)) (cons 'more (call-next-method)))
(show "after redefining with call-next-method" (grows 3))

;; Lone system methods on the arguments in place: accessors and their errors.
(defclass point () ((x :initarg x :accessor point-x :boundp point-x-p)))
(defclass point3 (point) ((z :initarg z :initform 0 :reader point-z :writer set-point-z)))
(let ((p (create (class point3) 'x 1)))
  (show "reader, initform, writer" (list (point-x p) (point-z p) (set-point-z 7 p) (point-z p)))
  (show "bound-p" (list (point-x-p p) (point-x-p (create (class point))))))
(show "reader of an unbound slot" (refused (lambda () (point-x (create (class point))))))
(show "reader on a non-instance" (refused (lambda () (point-z 5))))

;; call-next-method: chains, changed parameters, the context after the call returned.
(defgeneric chain (x))
(defmethod chain ((x <object>)) (list 'object x))
(defmethod chain ((x <number>)) (setq x 0) (cons (next-method-p) (cons 'number (call-next-method))))
(defmethod chain ((x <integer>)) (cons 'integer (call-next-method)))
(show "three levels, original arguments" (list (chain 5) (chain 2.5) (chain 'a)))
(defgeneric later (x))
(defmethod later ((x <object>)) (list 'object x))
(defmethod later ((x <integer>)) (setq x (* x 2)) (lambda () (list x (next-method-p) (call-next-method))))
(let ((f (later 4)))
  (show "next method called after the generic call returned" (funcall f)))
(defgeneric last-one (x))
(defmethod last-one ((x <integer>)) (list (next-method-p) (refused (lambda () (call-next-method)))))
(defmethod last-one :before ((x <integer>)) (setq *seen* (list 'before x)))
(show "no next method" (list (last-one 1) *seen*))
(defgeneric wrapped (x))
(defmethod wrapped ((x <integer>)) (list 'primary x))
(defmethod wrapped :around ((x <integer>)) (setq x 99) (list 'around (next-method-p) (call-next-method)))
(defmethod wrapped :after ((x <integer>)) (setq *seen* (list 'after x)))
(show "around, primary, after" (list (wrapped 3) *seen*))

;; create: no initargs, an odd final key, repeated keys, initforms, errors.
(defclass box () ((a :initarg a :initarg alt :initform 'default :accessor box-a)
                  (b :initarg b :accessor box-b)))
(defclass big-box (box) ((c :initarg c :initform (list 'made) :accessor box-c)))
(let ((x (create (class box)))
      (y (create (class big-box) 'b 2 'a 1 'a 3 'alt 4))
      (z (create (class big-box) 'alt 5 'b)))
  (show "no initargs" (list (box-a x) (refused (lambda () (box-b x)))))
  (show "first key wins" (list (box-a y) (box-b y) (box-c y)))
  (show "odd final key ignored" (list (box-a z) (refused (lambda () (box-b z))) (box-c z))))
(defclass abstract-box () () (:abstractp t))
(show "abstract class" (refused (lambda () (create (class abstract-box)))))
(show "not a class" (refused (lambda () (create 5 'a 1))))
(show "through apply" (box-a (apply #'create (class box) (list 'a 42))))

;; An initialize-object method added after create was cached sees the initargs as a
;; list, and its value is the value of create.
(defclass counted () ((n :initarg n :accessor counted-n)))
(show "before the method" (counted-n (create (class counted) 'n 1)))
(defmethod initialize-object :around ((c counted) initargs)
  (setq *seen* initargs)
  (call-next-method)
  (list 'made (counted-n c)))
(show "user initialize-object" (list (create (class counted) 'n 2 'extra 3) *seen*))
(show "without initargs" (list (refused (lambda () (create (class counted)))) *seen*))

;; Errors and nested creates while the slots are filled, on the cached path too.
(defclass orphan (missing-parent) ((x :initarg x)))
(show "missing superclass, twice"
      (list (refused (lambda () (create (class orphan) 'x 1))) (refused (lambda () (create (class orphan) 'x 1)))))
(defclass leaf () ((v :initarg v :initform 0 :accessor leaf-v)))
(defclass holder () ((inner :initarg inner :initform (create (class leaf) 'v 7) :accessor holder-inner)
                     (bad :initarg bad :initform (car 5))))
(show "initform that creates"
      (list (leaf-v (holder-inner (create (class holder) 'bad 1)))
            (leaf-v (holder-inner (create (class holder) 'bad 2 'inner (create (class leaf)))))))
(show "initform that fails" (refused (lambda () (create (class holder)))))
