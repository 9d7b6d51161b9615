; Forms tens of thousands of operands or clauses wide compile and run: the compiler
; walks such lists in loops, so width costs no machine stack. (Narrower under the
; collector stress mode, where every allocation collects.)
(defun env-set-p (prefix)
  (let ((found nil))
    (mapc (lambda (e)
            (if (and (>= (length e) (length prefix)) (string= (subseq e 0 (length prefix)) prefix))
                (setq found t)))
          (get-environment))
    found))
(defglobal width (if (env-set-p "VORN_GC_STRESS=1") 500 40000))
(defun out (label value) (format (standard-output) "~A: ~A~%" label value))

; and/or/cond: each operand or clause nests one more code list.
(out "or" (eval (cons 'or (append (create-list width nil) (list 5)))))
(out "and" (eval (cons 'and (append (create-list width t) (list 5)))))
(out "and fails" (eval (cons 'and (append (create-list width t) (list nil 5)))))
(out "cond" (eval (cons 'cond (append (create-list width '(nil 1)) '((t 5))))))
(out "cond without match" (eval (cons 'cond (create-list width '(nil 1)))))
; Clauses without a body (the test's value is the result) mixed with clauses with one.
(out "cond mixed" (eval (cons 'cond (append (create-list width '(nil)) (create-list width '(nil 2)) '((7))))))
; Every clause reads a local variable: the stack offsets stay right down the chain.
(defun numbered-clauses (n)
  (let ((clauses nil))
    (for ((i (- n 1) (- i 1))) ((< i 0) clauses)
      (setq clauses (cons (list (list '= 'x i) (list '+ 'x 1000)) clauses)))))
(out "cond on a local"
     (= (+ width 999) (eval (list 'let (list (list 'x (- width 1))) (cons 'cond (numbered-clauses width))))))
; Not in tail position: code after the wide form still runs.
(out "wide or inside list" (eval (list 'list (cons 'or (append (create-list width nil) (list 5))) 7)))
; In a function body, the last operand's call is a tail call that ends the chain.
(eval (list 'defun 'wide-or '(n)
            (cons 'or (append (create-list width nil)
                              '((if (= n 0) 'done (wide-or (- n 1))))))))
(out "wide or with a self call" (wide-or 3))
(out "progn" (eval (cons 'progn (append (create-list width 1) (list 5)))))
(out "case" (eval (list 'case 5 (list (create-list width 1) 'one) '((5) 'five) '(t 'other))))
(out "block" (eval (list 'block 'b (cons 'progn (create-list width '(return-from b 3))))))
; Wide binding forms, calls and data: values on the value stack, which grows as needed.
(defun bindings (n)
  (let ((l nil)) (for ((i (- n 1) (- i 1))) ((< i 0) l) (setq l (cons (list (intern-var i) i) l)))))
(defun intern-var (i) (convert (string-append "v" (convert i <string>)) <symbol>))
(defglobal last-var (intern-var (- width 1)))
(defglobal wide-bindings (bindings width))
(out "let" (= (- width 1) (eval (list 'let wide-bindings last-var))))
(out "let*" (= (- width 1) (eval (list 'let* wide-bindings last-var))))
; A for refers to every variable in its steps, and each reference searches the scope, so
; a wide for compiles in quadratic time: it is kept to a few thousand.
(defglobal bound (if (< width 4000) width 4000))
(out "for" (= (- bound 1) (eval (list 'for (bindings bound) (list t (intern-var (- bound 1)))))))
(out "list" (= width (length (eval (cons 'list (create-list width 1))))))
(out "+" (= width (eval (cons '+ (create-list width 1)))))
(defun count-rest (:rest r) (length r))
(out "call with many arguments" (= width (eval (cons 'count-rest (create-list width 1)))))
(out "funcall with many arguments" (= width (eval (append '(funcall #'count-rest) (create-list width 1)))))
(out "quoted list" (= width (length (eval (list 'quote (create-list width 1))))))
(defun local-functions (n)
  (let ((l nil)) (for ((i (- n 1) (- i 1))) ((< i 0) l) (setq l (cons (list (intern-var i) nil i) l)))))
(defglobal wide-functions (local-functions width))
(out "labels" (= (- width 1) (eval (list 'labels wide-functions (list last-var)))))
(out "flet" (= (- width 1) (eval (list 'flet wide-functions (list last-var)))))
; A name repeated far down a wide binding list is still found.
(defun refused (form) (catch 'e (with-handler (lambda (c) (throw 'e 'refused)) (eval form) 'accepted)))
(defglobal repeated (append wide-bindings (list (list 'v3 0))))
(out "repeated let variable" (refused (list 'let repeated 1)))
(out "repeated for variable" (refused (list 'for (append (bindings bound) (list (list 'v3 0))) '(t 1))))
(out "repeated local function" (refused (list 'labels (append wide-functions '((v3 () 0))) 1)))
(out "distinct names" (refused (list 'let wide-bindings 1)))
