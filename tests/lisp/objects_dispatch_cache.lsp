;; The generic call's remembered entries: an accessor read on instances of classes that
;; lay its slot out at different places, entries that must be dropped when a method
;; record changes in place, and primary chains run on the caller's arguments.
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

;; The subclass lays out its own slots first, so size lies at another index in each.
(defclass item () ((size :initarg size :accessor size-of)))
(defclass boxed (item) ((lid :initarg lid :accessor lid-of) (depth :initarg depth)))
(defclass crate (boxed) ((slats :initarg slats)))
(defglobal things (list (create (class item) 'size 1)
                        (create (class boxed) 'size 2 'lid 'flat 'depth 9)
                        (create (class crate) 'size 3 'lid 'nailed 'slats 4)
                        (create (class boxed) 'lid 'none)))
(defun sizes (l) (if (null l) nil (cons (try (size-of (car l))) (sizes (cdr l)))))
(show "sizes" (sizes things))
(show "sizes again" (sizes things))
(show "lids" (list (lid-of (elt things 1)) (lid-of (elt things 2)) (lid-of (elt things 1))))
(show "reader on a non-instance" (try (size-of 5)))

;; A user method replaced in place by a defclass reader of the same specializer, and
;; the reader replaced again by a defmethod.
(defgeneric weight (x))
(defclass parcel () ((w :initarg w)))
(defmethod weight ((x parcel)) 'computed)
(defglobal p (create (class parcel) 'w 7))
(show "user method" (list (weight p) (weight p)))
(defclass parcel () ((w :initarg w :reader weight)))
(defglobal p2 (create (class parcel) 'w 8))
(show "reader in its place" (list (weight p2) (weight p2)))
(defmethod weight ((x parcel)) 'computed-again)
(show "user method again" (list (weight p2) (weight p2)))

;; A primary chain: the first method changes its parameter, the next one still sees the
;; argument of the call; a failing lone method names its generic function.
(defgeneric describe-it (x))
(defmethod describe-it ((x item)) (list 'item (size-of x)))
(defmethod describe-it ((x boxed)) (let ((inner (call-next-method))) (setq x 'changed) (list 'boxed x inner)))
(defmethod describe-it ((x crate)) (setq x nil) (cons 'crate (call-next-method)))
(show "chain" (describe-it (elt things 2)))
(show "chain again" (describe-it (elt things 1)))
(defgeneric fails (x))
(defmethod fails ((x item)) (car x))
(show "failure in a lone method" (try (fails (elt things 0))))
(show "no method" (try (fails 3)))

;; Two-argument dispatch alternating between entries.
(defgeneric combine (a b))
(defmethod combine ((a item) (b <integer>)) (+ (size-of a) b))
(defmethod combine ((a <integer>) (b item)) (* a (size-of b)))
(defmethod combine ((a item) (b item)) (list (size-of a) (size-of b)))
(defun combos (n acc)
  (if (= n 0) acc
      (combos (- n 1) (list (combine (elt things 0) n) (combine n (elt things 2)) (combine (elt things 1) (elt things 0)) acc))))
(show "combinations" (combos 3 nil))
