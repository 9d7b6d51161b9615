; The handler function runs and returns before the error is reported: its frames,
; left below the live ones, must not be taken for the failing call.
(defun ask ()
  (with-handler (lambda (c) (list 'returned c))
    (error "oops")))

(ask)
