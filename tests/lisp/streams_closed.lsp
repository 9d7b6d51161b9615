; A closed stream: every transfer, readiness or position query and the string of a
; string stream signal stream-is-closed with that stream; the predicates, close and
; printing go on working. Each kind of stream meets every operation.
(defun show (x) (format (standard-output) "~A~%" x))
(defun printed (x)
  (let ((o (create-string-output-stream)))
    (format o "~A" x)
    (get-output-stream-string o)))
(defun outcome (s thunk)
  (catch 'done
    (with-handler (lambda (c)
                    (throw 'done
                           (cond ((not (instancep c (class <stream-error>)))
                                  (if (instancep c (class <domain-error>)) 'domain-error 'other-error))
                                 ((not (eq (stream-error-stream c) s)) 'wrong-stream)
                                 ((string-index "stream-is-closed" (printed c)) 'stream-is-closed)
                                 (t 'other-stream-error))))
      (funcall thunk)
      'no-error)))

(with-open-output-file (o "data.txt") (format o "abc~%"))

(defglobal operations
  (list (cons 'read (lambda (s) (read s nil 'eof)))
        (cons 'read-char (lambda (s) (read-char s nil 'eof)))
        (cons 'preview-char (lambda (s) (preview-char s nil 'eof)))
        (cons 'read-line (lambda (s) (read-line s nil 'eof)))
        (cons 'read-byte (lambda (s) (read-byte s nil 'eof)))
        (cons 'stream-ready-p (lambda (s) (stream-ready-p s)))
        (cons 'with-standard-input (lambda (s) (with-standard-input s 1)))
        (cons 'write-byte (lambda (s) (write-byte 65 s)))
        (cons 'format (lambda (s) (format s "x")))
        (cons 'format-char (lambda (s) (format-char s #\x)))
        (cons 'format-integer (lambda (s) (format-integer s 7 10)))
        (cons 'format-float (lambda (s) (format-float s 1.5)))
        (cons 'format-object (lambda (s) (format-object s 'x nil)))
        (cons 'format-fresh-line (lambda (s) (format-fresh-line s)))
        (cons 'format-tab (lambda (s) (format-tab s 4)))
        (cons 'finish-output (lambda (s) (finish-output s)))
        (cons 'with-standard-output (lambda (s) (with-standard-output s 1)))
        (cons 'file-position (lambda (s) (file-position s)))
        (cons 'set-file-position (lambda (s) (set-file-position s 0)))
        (cons 'get-output-stream-string (lambda (s) (get-output-stream-string s)))))

(defun closed-kinds ()
  (let ((si (create-string-input-stream "abc"))
        (so (create-string-output-stream))
        (fi (open-input-file "data.txt"))
        (fo (open-output-file "out.txt"))
        (fio (open-io-file "io.txt")))
    (format so "kept")
    (list (cons 'string-input si) (cons 'string-output so) (cons 'file-input fi)
          (cons 'file-output fo) (cons 'file-io fio))))

(for ((kinds (closed-kinds) (cdr kinds)))
     ((null kinds))
  (let ((name (car (car kinds)))
        (s (cdr (car kinds))))
    (close s)
    (show name)
    (for ((ops operations (cdr ops)))
         ((null ops))
      (let ((op (car ops)))
        (show (list (car op) (outcome s (lambda () (funcall (cdr op) s)))))))
    ; What keeps working.
    (show (list 'streamp (streamp s) 'open-stream-p (open-stream-p s)
                'input-stream-p (input-stream-p s) 'output-stream-p (output-stream-p s)))
    (let ((p (printed s)))
      (show (list 'close-again (close s) 'printed (subseq p 0 (string-index " " p)))))))

; Closing inside with-standard-output: later output to the standard output is refused.
(let ((o (create-string-output-stream)))
  (show (outcome o (lambda () (with-standard-output o
                                 (close o)
                                 (format (standard-output) "lost"))))))
; A stream that is open still works after another one closed.
(let ((o (create-string-output-stream)))
  (format o "still open")
  (show (get-output-stream-string o)))
