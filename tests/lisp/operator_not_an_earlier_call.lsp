;; The report names the primitive whose call failed, not one that an earlier call of the
;; same function left behind on the machine stack (close takes fewer arguments than
;; format, so its return address lies deeper).
(defun write-after-close (s)
  (close s)
  (format s "~A ~A" 1 2))
(write-after-close (open-output-file "closed.txt"))
