;; Thousands of globals and packages defined through eval: every name is found again
;; after its package's tables have grown many times, redefinition replaces the value in
;; the same bind, and apropos walks every bind of the grown tables.
(defun zz-name (prefix i) (convert (string-append prefix (convert i <string>)) <symbol>))
(defglobal *zz-count* 600)
(for ((i 0 (+ i 1))) ((= i *zz-count*))
  (eval (list 'defglobal (zz-name "zz-g" i) i)))
(defun zz-sum ()
  (let ((sum 0))
    (for ((i 0 (+ i 1))) ((= i *zz-count*))
      (setq sum (+ sum (eval (zz-name "zz-g" i)))))
    sum))
(format (standard-output) "sum ~A~%" (zz-sum))
(eval (list 'defglobal (zz-name "zz-g" 500) 0))
(format (standard-output) "after redefining one: ~A~%" (zz-sum))
(apropos "zz-g59")
(for ((i 0 (+ i 1))) ((= i 100))
  (eval (list 'defpackage (zz-name "zz-p" i) '(:islisp))))
(apropos "zz-p9")
;; A package made late is entered and holds its own definitions.
(in-package zz-p99)
(defglobal zz-inside 42)
(format (standard-output) "inside ~A~%" zz-inside)
