;; Characters 128..255 and the control characters printed with escapes as #\ and the
;; raw byte, which did not read back. Every character's escaped form now reads back as
;; the same character; the forms of graphic characters, space and newline are kept.
(defglobal *out* (standard-output))

(defun escaped (c)
  (let ((s (create-string-output-stream)))
    (format s "~S" c)
    (get-output-stream-string s)))

(defun reads-back (text)
  (read (create-string-input-stream text)))

;; Every code: the escaped form through ~S and through format-object reads back.
(let ((wrong nil))
  (for ((code 0 (+ code 1)))
       ((= code 256))
    (let* ((c (convert code <character>))
           (s (create-string-output-stream)))
      (format-object s c t)
      (if (not (and (eql (reads-back (escaped c)) c)
                    (string= (get-output-stream-string s) (escaped c))))
          (setq wrong (cons code wrong)))))
  (format *out* "codes that do not read back: ~S~%" wrong))

;; The printed forms.
(format *out* "~A~%"
        (mapcar (lambda (code) (escaped (convert code <character>)))
                '(0 7 9 10 13 31 32 33 65 97 126 127 128 195 233 254 255)))

;; The reader: #\x with one or two hexadecimal digits names a code; #\x and #\X alone
;; are the letters; anything else after the digits is a parse error.
(defmacro check-read (text)
  `(block check
     (with-handler (lambda (c)
                     (format *out* "~S !! ~A~%" ,text (class-of c))
                     (return-from check nil))
       (format *out* "~S => ~S~%" ,text (reads-back ,text)))))
(check-read "#\\x")
(check-read "#\\X")
(check-read "#\\xE9")
(check-read "#\\xe9")
(check-read "#\\X41")
(check-read "#\\x7")
(check-read "#\\xA")
(check-read "(#\\xff #\\x20)")
(check-read "#\\xyz")
(check-read "#\\xE9A")
(check-read "#\\x123")
