; Definition forms at top level, and what they refuse.
(defun show :public (x) (format (standard-output) "~A~%" x))
; The class of the condition that evaluating form signals, or no-error.
(defun error-class (form)
  (catch 'done
    (with-handler (lambda (c) (throw 'done (class-of c)))
      (eval form)
      'no-error)))

(defglobal x 1)
(defglobal x 2)
(show x)
(defconstant c 1)
(defconstant c 3)
(show c)
(defdynamic *d* 10)
(show (dynamic *d*))
(defun sq (n) (* n n))
(show (sq 5))
(progn (defun g () 7) (defglobal y (g)))
(show y)

; Syntax errors of the definers, the reserved names, and the loader.
(show (error-class '(defglobal a:b 1)))
(show (error-class '(defglobal x foo 1)))
(show (error-class '(defglobal)))
(show (error-class '(defun car (x) x)))
; Operators without a reserved row are still operators: continue-condition, time.
(show (error-class '(defun continue-condition (x) x)))
(show (error-class '(defmacro time (x) x)))
(show (error-class '(load 5)))
(show (error-class '(load "no-such-file.lsp")))
(show (error-class '(load "a" "b")))
(show (error-class '(progn)))
(show (error-class '(let ((y 1)) (defun h () y))))

; Visibility through use lists: the public names of a used package are seen.
(in-package p1)
(defglobal pub :public 1)
(defglobal priv 2)
(in-package :islisp)
(defpackage p2 (p1))
(in-package p2)
(:islisp:show pub)
(:islisp:show (ignore-errors priv))
(in-package :islisp)

; load restores the current package.
(with-open-output-file (s "loaded.lsp")
  (format s "(in-package p3)~%(defglobal inside 5)~%"))
(load "loaded.lsp")
(show (error-class 'inside))
