;; The escaped forms (~S, format-object with escapes) of t, nil and other symbols: every
;; symbol's name parts are written between bars, t included, while nil is the empty list
;; and prints as nil; each form reads back as the same object.
(defglobal *out* (standard-output))

(defun escaped (x)
  (let ((s (create-string-output-stream)))
    (format s "~S" x)
    (get-output-stream-string s)))

(defun plain (x)
  (let ((s (create-string-output-stream)))
    (format s "~A" x)
    (get-output-stream-string s)))

(defun show (x)
  (let ((text (escaped x)))
    (format *out* "~A ~A reads back: ~A~%" (plain x) text
            (if (eq (read (create-string-input-stream text)) x) "same" "DIFFERENT"))))

(show t)
(show nil)
(show 'nil)
(show 'car)
(show 'Car)
(show '|Car|)
(show ':rest)
(show '&rest)
(show '|a b|)
(show '|a\|b|)
(show '|x\\y|)
(show 'islisp:car)
(show '|1+|)
(show '1+)
(show '|12|)
(show '->)
(show 'ΑΒΓ)
