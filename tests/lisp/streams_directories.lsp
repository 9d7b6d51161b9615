; A directory is no file: opening one in any direction signals cannot-open-file with
; the file name and the system's reason, instead of reading as an empty file; a missing
; file gives its own reason. The run stops at the load of the directory.
(defun show (x) (format (standard-output) "~A~%" x))
(defun report (thunk)
  (catch 'done
    (with-handler (lambda (c) (throw 'done c))
      (funcall thunk))))
(system "mkdir docs")
(show (report (lambda () (open-input-file "docs"))))
(show (report (lambda () (open-output-file "docs"))))
(show (report (lambda () (open-io-file "docs"))))
(show (report (lambda () (with-open-input-file (s "docs") (read-line s nil 'empty)))))
(show (report (lambda () (open-input-file "missing.txt"))))
; The condition is an ordinary program error that handlers and ignore-errors take.
(show (instancep (report (lambda () (open-input-file "docs"))) (class <program-error>)))
(show (ignore-errors (open-input-file "docs")))
; What open-input-file refuses, probe-file does not find, and it has no file length.
(show (probe-file "docs"))
(show (file-length "docs" 8))
(load "docs")
(show "not reached")
