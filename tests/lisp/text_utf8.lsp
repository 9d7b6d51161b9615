;; UTF-8 text: every character of a string literal, symbol, comment and format control
;; string stays whole; lengths count bytes.
(defmacro show (form)
  `(progn (format (standard-output) "~A => " ',form)
          (format (standard-output) "~S~%" ,form)))

; a comment with 日本語 and an emoji 😀
#| a block comment with Ελληνικά |#
#! a line comment with café
(show (length "こ"))
(show (length "日本語"))
(show (list "日本語" 1))
(show (length "😀"))
(show (length "Ελληνικά"))
(show (convert (elt "é" 1) <integer>))
(show (char-index (elt "aé" 1) "aé"))
(show (quote 日本))
(show (quote Café))
(show (eq 'ΑΒΓ 'ΑΒΓ))
(show (eq 'café 'CAFÉ))
(show (convert "日本語" <symbol>))
(show (convert 'αβ <string>))
(show (string-append "日本" "語"))
(show "\"引用\" \\ 😀")
(format (standard-output) "~A|~S|~%" "日本語" "日本語")
(format (standard-output) "日本~6T|~%")
(format (standard-output) "😀~A~%" 'α)
(let ((s (create-string-input-stream "(日本 \"語\") Ω😀 ; c
日本語
rest")))
  (show (read s))
  (show (read s))
  (show (read-line s))
  (show (read-line s))
  (show (read-line s)))
;; a file written and read back byte for byte
(with-open-output-file (out "utf8.txt")
  (format out "日本語 ~A~%" "Ελληνικά")
  (format out "~S~%" "😀\"")
  (format out "café"))
(with-open-input-file (in "utf8.txt")
  (show (read-line in))
  (show (read in))
  (show (read-line in))
  (show (read in)))
(show (let ((s (create-string-output-stream)))
        (format s "~S" "こ\"")
        (read (create-string-input-stream (get-output-stream-string s)))))
;; invalid and cut-short sequences at the end of a string, a token, a comment, a line
;; and a file: each reads as bytes of its own and nothing after it is lost
(defun put-bytes (out codes)
  (for ((c codes (cdr c))) ((null c)) (format-char out (convert (car c) <character>))))
(with-open-output-file (out "cut.txt")
  ;; "<E3 81>" (a<E3>) ;<F0 9F>\n 5 <81>\n<E3 81>\n<E3>
  (put-bytes out '(34 227 129 34 32 40 97 227 41 32 59 240 159 10 53 32 129 10 227 129 10 227)))
(with-open-input-file (in "cut.txt")
  (show (length (read in)))
  (show (length (convert (car (read in)) <string>)))
  (show (read in))
  (show (length (convert (read in) <string>)))
  (show (length (read-line in)))
  (show (length (read-line in)))
  (show (length (convert (read in) <string>))))
