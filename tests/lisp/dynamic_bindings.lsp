; Dynamic variables as programs use them: reads deep in call chains, rebinding and
; assignment, every way out of a binding, names defined after the code that uses them,
; and names of other packages.
(defun show (x) (format (standard-output) "~A~%" x))
(defdynamic *depth* 0)
(defdynamic *sum* 0)
(defdynamic *step* 1)

; Each level rebinds two variables and reads three; the innermost sees the last ones.
(defun descend (n)
  (if (= n 0)
      (list (dynamic *depth*) (dynamic *sum*))
      (dynamic-let ((*depth* (+ (dynamic *depth*) 1))
                    (*sum* (+ (dynamic *sum*) (dynamic *step*))))
        (descend (- n 1)))))
(show (descend 2000))
(show (dynamic-let ((*step* 3)) (descend 10)))
(show (list (dynamic *depth*) (dynamic *sum*) (dynamic *step*)))

; Assignment reaches the innermost binding only, and the global value outside any.
(defun bump () (set-dynamic (+ (dynamic *depth*) 1) *depth*))
(show (dynamic-let ((*depth* 10)) (list (dynamic-let ((*depth* 20)) (bump) (bump)) (dynamic *depth*))))
(show (progn (bump) (dynamic *depth*)))
(set-dynamic 0 *depth*)

; Every exit undoes the bindings it leaves.
(defun leave (how)
  (dynamic-let ((*depth* 'inside))
    (cond ((eq how 'throw) (throw 'out (dynamic *depth*)))
          ((eq how 'error) (car (dynamic *depth*)))
          (t (dynamic *depth*)))))
(show (list (catch 'out (leave 'throw)) (dynamic *depth*)))
(show (list (ignore-errors (leave 'error)) (dynamic *depth*)))
(show (list (block b (dynamic-let ((*depth* 'in-block)) (return-from b (dynamic *depth*)))) (dynamic *depth*)))
(show (list (with-handler (lambda (c) (continue-condition c (dynamic *depth*)))
              (dynamic-let ((*depth* 'signalled)) (cerror "go on" "stop")))
            (dynamic *depth*)))
(show (let ((seen nil))
        (list (catch 'out (unwind-protect (leave 'throw) (setq seen (dynamic *depth*)))) seen)))

; A function made inside a binding and called after it sees the value of its caller.
(show (funcall (dynamic-let ((*depth* 'captured)) (lambda () (dynamic *depth*)))))

; Code compiled before its variable is defined finds the definition when it runs.
(defun read-late () (dynamic *late*))
(show (ignore-errors (read-late)))
(show (dynamic-let ((*late* 'bound)) (read-late)))
(defdynamic *late* 'defined)
(show (read-late))

; A dynamic variable belongs to its package: code of another package reads its own,
; also when it was compiled before the package existed.
(defun read-other () (dynamic dq:*mark*))
(show (ignore-errors (read-other)))
(defpackage dq (:islisp))
(in-package dq)
(defdynamic *mark* 'dq-mark)
(defun mark () (dynamic *mark*))
(format (standard-output) "~A~%" (dynamic-let ((*mark* 'dq-rebound)) (mark)))
(in-package :islisp)
(defdynamic *mark* 'islisp-mark)
(show (dynamic-let ((*mark* 'rebound)) (list (dynamic *mark*) (read-other))))
