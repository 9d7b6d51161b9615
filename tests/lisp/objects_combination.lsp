;; Standard method combination: around, before, primary and after methods across a
;; three-level hierarchy, call-next-method and next-method-p, two specialised
;; arguments, the primary-only combination and no-applicable-method.
(defglobal *trace* nil)
(defun note (x) (setq *trace* (cons x *trace*)))
(defun show (label value)
  (format (standard-output) "~A: ~A ~A~%" label value (reverse *trace*))
  (setq *trace* nil))

;; The name of a condition, read from its printed form.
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

(defclass animal () ())
(defclass mammal (animal) ())
(defclass dog (mammal) ())

(defgeneric speak (a))
(defmethod speak ((a animal)) (note 'animal) 'sound)
(defmethod speak ((a mammal)) (note 'mammal) (list 'mammal (call-next-method)))
(defmethod speak ((a dog)) (note 'dog) (list 'dog (next-method-p) (call-next-method)))
(defmethod speak :before ((a animal)) (note 'before-animal))
(defmethod speak :before ((a dog)) (note 'before-dog))
(defmethod speak :after ((a animal)) (note 'after-animal))
(defmethod speak :after ((a dog)) (note 'after-dog))
(defmethod speak :around ((a mammal))
  (note 'around-mammal)
  (let ((v (call-next-method)))
    (note 'around-mammal-done)
    (list 'around v)))
(defmethod speak :around ((a dog)) (note 'around-dog) (list (next-method-p) (call-next-method)))

(show "dog" (speak (create (class dog))))
(show "mammal" (speak (create (class mammal))))
(show "animal" (speak (create (class animal))))

;; An around method that does not call the next method suppresses everything else.
(defclass cat (mammal) ())
(defmethod speak :around ((a cat)) (note 'around-cat) 'hush)
(show "cat" (speak (create (class cat))))

;; The last primary method has no next method.
(defgeneric last-one (x))
(defmethod last-one ((x <number>)) (list (next-method-p) (try (call-next-method))))
(defmethod last-one ((x <integer>)) (list 'integer (next-method-p) (call-next-method)))
(show "last" (last-one 5))
(show "last float" (last-one 2.5))

;; Two arguments: the first position decides, then the second.
(defgeneric combine (x y))
(defmethod combine ((x <object>) (y <object>)) (list 'objects (next-method-p)))
(defmethod combine ((x <integer>) (y <integer>)) (list 'integers (call-next-method)))
(defmethod combine ((x <number>) (y <integer>)) (list 'number-integer (call-next-method)))
(defmethod combine ((x <object>) (y <integer>)) (list 'object-integer (call-next-method)))
(defmethod combine ((x <integer>) (y <object>)) (list 'integer-object (call-next-method)))
(show "1 2" (combine 1 2))
(show "1.5 2" (combine 1.5 2))
(show "1 x" (combine 1 'x))
(show "x y" (combine 'x "y"))

;; nil is a symbol before it is a list.
(defgeneric kind (x))
(defmethod kind ((x <list>)) 'list)
(defmethod kind ((x <symbol>)) (list 'symbol (call-next-method)))
(show "nil" (kind nil))
(show "cons" (kind '(1)))

;; The second position decides when the first ranks the same.
(defgeneric second-decides (x y))
(defmethod second-decides ((x <integer>) (y <object>)) (list 'object))
(defmethod second-decides ((x <integer>) (y <integer>)) (list 'integer (call-next-method)))
(show "second position" (second-decides 1 2))

;; Equal specificity (two names of one class): the newer method runs first.
(defgeneric tie (x))
(defmethod tie ((x <integer>)) (list 'older (next-method-p)))
(defmethod tie ((x :islisp:<integer>)) (list 'newer (call-next-method)))
(show "tie" (tie 1))

;; Redefining a method with the same specializers replaces it.
(defgeneric again (x))
(defmethod again ((x <integer>)) 'first)
(show "again" (again 1))
(defmethod again ((x <integer>)) 'second)
(show "again" (again 1))

;; No applicable primary method, though a before method applies.
(defgeneric only-before (x))
(defmethod only-before :before ((x <integer>)) (note 'before))
(show "only before" (try (only-before 1)))
(show "no method" (try (speak 5)))

;; The primary-only combination ignores qualified methods.
(defgeneric plain (x) (:method-combination nil-of-this-system))
(defmethod plain ((x <integer>)) (list 'plain (call-next-method)))
(defmethod plain ((x <number>)) 'number)
(defmethod plain :before ((x <integer>)) (note 'before))
(show "plain" (plain 3))
(defgeneric standard-too (x) (:method-combination standard))
(defmethod standard-too ((x <integer>)) 'primary)
(defmethod standard-too :before ((x <integer>)) (note 'before))
(show "standard" (standard-too 3))

;; Methods given in defgeneric, and congruence.
(defgeneric area (s)
  (:method ((s <integer>)) (* s s))
  (:method ((s <float>)) 'float))
(show "area" (list (area 3) (area 1.5)))
(show "not congruent" (try (eval '(defmethod area ((s <integer>) extra) s))))
(show "rest" (try (eval '(defmethod area ((s <integer>) :rest r) s))))

;; Slot accessors: alone they read and write the slot directly; once a generic function
;; has auxiliary methods too, the whole combination runs around them.
(defclass box () ((v :initarg v :accessor box-v :reader box-r :writer set-box-w :boundp box-bound-p)))
(defglobal *b* (create (class box) 'v 1))
(show "accessor" (list (box-v *b*) (box-r *b*) (box-bound-p *b*) (set-box-w 2 *b*) (box-r *b*)))
(show "accessor errors" (list (try (box-r 5)) (try (box-r (create (class box)))) (try (box-r *b* 1))))
(show "unbound-p" (box-bound-p (create (class box))))
(defmethod box-r :before ((b box)) (note 'before-read))
(defmethod box-r :after ((b box)) (note 'after-read))
(defmethod set-box-w :around (x (b box)) (note 'around-write) (call-next-method))
(show "accessor combined" (list (box-r *b*) (set-box-w 3 *b*) (box-v *b*)))
(defmethod box-v ((b box)) (list 'overridden (next-method-p)))
(show "accessor overridden" (box-v *b*))

;; A method body names its forms where it appears in a condition: never an internal marker.
(defgeneric first-of (x))
(defmethod first-of ((x <integer>)) (car x))
(defun condition-text (c)
  (let ((s (create-string-output-stream)))
    (format s "~A" c)
    (get-output-stream-string s)))
(show "method body in a condition"
      (catch 'c (with-handler (lambda (c) (throw 'c (condition-text c))) (first-of 1))))
(show "lambda in a condition"
      (catch 'c (with-handler (lambda (c) (throw 'c (condition-text c))) (funcall (lambda (y) (car y)) 1))))
