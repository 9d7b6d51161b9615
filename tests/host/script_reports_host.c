/* Whole reports of a program file that fails, one case per kind of error a program can
 * make: vorn runs FILE, prints nothing but the report on standard error (message,
 * function, line and backtrace) and exits with status 1. The interactive loop's
 * reports of the same mistakes are in tests/repl/error_reports_kinds.in. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Feeds small failing Lisp programs to the vorn executable, each in a process of its own, and
   compares the complete error text with the text expected. The table supplies the programs and
   reports; main walks it, and run writes one program to a scratch file, starts vorn on it and
   returns the exit status, the error text and the number of bytes on standard output. All of them
   share one scratch directory, which main must create before the first run and clears at the end.
   A mismatch is printed and counted without stopping the walk. */
typedef struct {
  /* Names the case in the failure output; it plays no part in the comparison. */
  const char* what;
  /* The full text of case.lsp. C escapes apply first, so "a\\q" in the table is a\q in the Lisp
     file. */
  const char* program;
  /* Compared byte for byte, closing newline included, so any change of wording, line number or
     backtrace in vorn's reports has to be made here too. */
  const char* report;
} Case;

static const Case cases[] = {
    {"cannot-create-cons",
     "(create-list 1000000000 1)\n",
     "case.lsp:1: error: storage exhausted: cannot make a cons (no room left in the heap)\n"},
    {"cannot-create-string",
     "(create-string 2000000000)\n",
     "case.lsp:1: error: storage exhausted: cannot make a string (no room left in the heap)\n"},
    {"cannot-create-vector",
     "(create-vector 300000000)\n",
     "case.lsp:1: error: storage exhausted: cannot make a vector (no room left in the heap)\n"},
    {"cannot-create-array",
     "(create-array '(100000 100000))\n",
     "case.lsp:1: error: storage exhausted: cannot make an array (no room left in the heap)\n"},
    {"system-error",
     "(strftime \"\")\n",
     "case.lsp:1: error: system error\n"},
    {"division-by-zero",
     "(defun ratio (a b) (quotient a b))\n"
     "(ratio 1 0)\n",
     "case.lsp:2: error: quotient: division by zero\n"
     "  in ratio (line 1)\n"
     "backtrace:\n"
     "  0: (ratio 1 0)\n"},
    {"index-out-of-range",
     "(aref (vector 1 2) 5)\n",
     "case.lsp:1: error: aref: index 5 is out of range for #(1 2)\n"},
    {"cannot-open-file",
     "(open-input-file \"no-such-file.lsp\")\n",
     "case.lsp:1: error: open-input-file: cannot open file \"no-such-file.lsp\": No such file or directory\n"},
    {"unknown-format-control",
     "(format (standard-output) \"~Q\" 1)\n",
     "case.lsp:1: error: format: unknown format directive ~Q\n"},
    {"arity-error of a function",
     "(defun first-of (l) (car l))\n"
     "(first-of 1 2)\n",
     "case.lsp:2: error: first-of: 2 arguments given, 1 expected\n"},
    {"arity-error of a primitive",
     "(car 1 2)\n",
     "case.lsp:1: error: car: 2 arguments given, 1 expected\n"},
    {"arity-error of a counted primitive",
     "(exit 1 2)\n",
     "case.lsp:1: error: exit: 2 arguments given, 0 to 1 expected\n"},
    {"immutable-object",
     "(set-car 9 '(1 2))\n",
     "case.lsp:1: error: set-car: cannot modify the literal (1 2)\n"},
    {"immutable-binding",
     "(defconstant limit 10)\n"
     "(setq limit 11)\n",
     "case.lsp:2: error: cannot change the constant variable binding of limit\n"},
    {"immutable-binding of a reserved name",
     "(defun car (x) x)\n",
     "case.lsp:1: error: car is reserved: it cannot be defined\n"},
    {"improper-argument-list",
     "(defun spread (x) (apply #'+ x))\n"
     "(spread '(1 . 2))\n",
     "case.lsp:2: error: apply: the argument list is not a proper list\n"
     "  in spread (line 1)\n"
     "backtrace:\n"
     "  0: (spread (1 . 2))\n"},
    {"invalid-convert-class",
     "(convert 1 <cons>)\n",
     "case.lsp:1: error: cannot convert 1 to <cons>\n"},
    {"package-qualifier",
     "(defclass a:b () ())\n",
     "case.lsp:1: error: cannot define the package-qualified name a:b\n"},
    {"generic-function-class",
     "(defgeneric odd (x) (:generic-function-class <integer>))\n",
     "case.lsp:1: error: <integer> cannot be the class of a generic function\n"},
    {"not-congruent-lambda-list",
     "(defgeneric area (shape))\n"
     "(defmethod area ((a <integer>) b) a)\n",
     "case.lsp:2: error: lambda list not congruent with that of the generic function\n"},
    {"no-applicable-method",
     "(defgeneric area (shape))\n"
     "(defmethod area ((s <integer>)) s)\n"
     "(area \"round\")\n",
     "case.lsp:3: error: no applicable method of area for arguments of classes (<string>)\n"},
    {"no next method",
     "(defgeneric area (shape))\n"
     "(defmethod area ((s <integer>)) (call-next-method))\n"
     "(area 3)\n",
     "case.lsp:3: error: no next method of area\n"
     "  in area (line 2)\n"
     "backtrace:\n"
     "  0: (area 3)\n"},
    {"initforms",
     "(defclass twice () ((x :initform 1 :initform 2)))\n",
     "case.lsp:1: error: slot x has more than one :initform\n"},
    {"unbound-slot",
     "(defclass point () ((x :accessor point-x)))\n"
     "(point-x (create (class point)))\n",
     "case.lsp:2: error: unbound slot x\n"},
    {"abstract-class",
     "(defclass blueprint () () (:abstractp t))\n"
     "(create (class blueprint))\n",
     "case.lsp:2: error: cannot make an instance of the abstract class blueprint\n"},
    {"invalid-class",
     "(defclass loop-a () ())\n"
     "(defclass loop-b (loop-a) ())\n"
     "(defclass loop-a (loop-b) ())\n",
     "case.lsp:3: error: invalid class loop-a: it would be its own superclass\n"},
    {"cannot-link-foreign-procedure",
     "(deflink nothing (<integer>) \"libc.so.6\" \"no_such_procedure_anywhere\")\n",
     "case.lsp:1: error: cannot link foreign procedure \"no_such_procedure_anywhere\" in \"libc.so.6\"\n"},
    {"cannot-open-library",
     "(deflink nothing (<integer>) \"libno-such-library.so\" \"f\")\n",
     "case.lsp:1: error: cannot open library \"libno-such-library.so\": libno-such-library.so: "
     "cannot open shared object file: No such file or directory\n"},
    {"control-error",
     "(throw 'nowhere 1)\n",
     "case.lsp:1: error: control error: no such exit, or the condition cannot be continued\n"},
    {"domain-error",
     "(defun h (x)\n"
     "  (car x))\n"
     "(defun g (x) (list (h x)))\n"
     "(g \"five\")\n",
     "case.lsp:4: error: car: \"five\" is not a <cons>\n"
     "  in h (line 2)\n"
     "backtrace:\n"
     "  0: (h \"five\")\n"
     "  1: (g \"five\")\n"},
    {"domain-error under funcall",
     "(funcall #'car 5)\n",
     "case.lsp:1: error: car: 5 is not a <cons>\n"},
    {"domain-error under mapcar",
     "(defun firsts (l) (mapcar #'car l))\n"
     "(firsts '(1))\n",
     "case.lsp:2: error: car: 1 is not a <cons>\n"
     "  in firsts (line 1)\n"
     "backtrace:\n"
     "  0: (firsts (1))\n"},
    {"domain-error of a fused >",
     "(defun above (x) (> x 1))\n"
     "(above 'a)\n",
     "case.lsp:2: error: >: a is not a <number>\n"
     "  in above (line 1)\n"
     "backtrace:\n"
     "  0: (above a)\n"},
    {"domain-error with words",
     "(exit 256)\n",
     "case.lsp:1: error: exit: the status must be an integer from 0 to 255, not 256\n"},
    {"not-an-input-stream",
     "(read-char (standard-output))\n",
     "case.lsp:1: error: read-char: #i(<file-stream> \"standard-output\") is not an input stream\n"},
    {"not-an-output-stream",
     "(format (standard-input) \"x\")\n",
     "case.lsp:1: error: format: #i(<file-stream> \"standard-input\") is not an output stream\n"},
    {"stream-error",
     "(let ((s (open-output-file \"/dev/full\"))) (format s \"x\") (finish-output s))\n",
     "case.lsp:1: error: finish-output: stream error on #i(<file-stream> \"/dev/full\"): "
     "No space left on device\n"},
    {"end-of-stream",
     "(read (create-string-input-stream \"\"))\n",
     "case.lsp:1: error: read: unexpected end of input on #i(<string-stream>)\n"},
    {"cannot-close-stream",
     "(with-open-output-file (s \"/dev/full\") (format s \"x\"))\n",
     "case.lsp:1: error: cannot close the stream #i(<file-stream> \"/dev/full\"): No space left on device\n"},
    {"stream-is-closed",
     "(let ((s (open-output-file \"t.txt\"))) (close s) (format s \"x\"))\n",
     "case.lsp:1: error: format: the stream #i(<file-stream> \"t.txt\") is closed\n"},
    {"undefined-entity",
     "(class no-such-class)\n",
     "case.lsp:1: error: undefined class no-such-class\n"},
    {"unbound-variable",
     "(defun show () no-such-variable)\n"
     "(show)\n",
     "case.lsp:2: error: unbound variable no-such-variable\n"
     "  in show\n"
     "backtrace:\n"
     "  0: (show)\n"},
    {"undefined-function",
     "(no-such-function 1)\n",
     "case.lsp:1: error: undefined function no-such-function\n"},
    {"simple-error",
     "(error \"disk ~S full\" \"sda\")\n",
     "case.lsp:1: error: disk \"sda\" full\n"},
    {"simple-error continuable",
     "(cerror \"go on\" \"odd value ~A\" 3)\n",
     "case.lsp:1: error: odd value 3\n"},
    {"parse-error integer",
     "(list\n"
     "  #b102)\n",
     "case.lsp:2:3: \"#b10\" is not an integer\n"},
    {"parse-error float",
     "(list 1.)\n",
     "case.lsp:1:7: \"1.\" is not a number\n"},
    {"parse-error string",
     "(list \"a\\q\")\n",
     "case.lsp:1:7: bad escape or end of string \"a\\q\n"},
    {"parse-error array",
     "(list #2a((1 2) (3)))\n",
     "case.lsp:1:18: bad array \"3\"\n"},
    {"parse-error character",
     "(list #\\foo)\n",
     "case.lsp:1:7: unknown character name \"#\\foo\"\n"},
    {"parse-error symbol",
     "(list |a\\b|)\n",
     "case.lsp:1:7: \"|a\\b\" is not a symbol\n"},
    {"parse-error )",
     "(+ 1 2))\n",
     "case.lsp:1:8: unexpected \")\"\n"},
    {"parse-error delimiter",
     "(list '(a .b))\n",
     "case.lsp:1:9: a period in a list must be followed by a delimiter\n"},
    {"parse-error .",
     "(list '(a . b c))\n",
     "case.lsp:1:13: more than one datum after the period\n"},
    {"parse-error unknown-character",
     "(list '(. a))\n",
     "case.lsp:1:8: unexpected character \"(.\"\n"},
    {"parse-error #?",
     "(list #q)\n",
     "case.lsp:1:7: unknown # syntax \"#q\"\n"},
    {"unclosed list",
     "(defun f (x)\n"
     "  (car x)\n",
     "case.lsp:1:1: unclosed \"(\" opened here\n"},
    {"unclosed string",
     "(list \"abc\n",
     "case.lsp:1:7: unclosed string opened here\n"},
    {"unclosed name",
     "(list |abc\n",
     "case.lsp:1:7: unclosed \"|\" opened here\n"},
    {"violation syntax-error",
     "(defun h (x)\n"
     "  (let (x 1) x))\n",
     "case.lsp:2: error: let: bad binding (x 1)\n"},
    {"violation unquote",
     "(defun quoted (x) ,x)\n",
     "case.lsp:1: error: unquote outside a backquote in quoted\n"},
    {"violation dot-list",
     "(let ((x 1) . 2) x)\n",
     "case.lsp:1: error: let: not a proper list in (let ((x 1) . 2) x)\n"},
    {"violation bad-operator",
     "(defun operator (x) (1 2))\n",
     "case.lsp:1: error: bad operator in operator\n"},
    {"violation lambda",
     "((lambda) 1)\n",
     "case.lsp:1: error: bad lambda expression in ((lambda) 1)\n"},
    {"violation lambda-list",
     "(lambda (x . y) x)\n",
     "case.lsp:1: error: lambda: bad lambda list in (lambda (x . y) x)\n"},
    {"violation same-name-parameter",
     "(lambda (x x) x)\n",
     "case.lsp:1: error: lambda: parameter named twice in (lambda (x x) x)\n"},
    {"violation same-name-function",
     "(flet ((f () 1) (f () 2)) (f))\n",
     "case.lsp:1: error: flet: function bound twice f\n"},
    {"violation bad-block",
     "(let ((a 1)) (return-from nowhere a))\n",
     "case.lsp:1: error: return-from: no such block in (return-from nowhere a)\n"},
    {"violation bad-tagbody-tag",
     "(tagbody (go nowhere))\n",
     "case.lsp:1: error: go: no such tagbody tag in (go nowhere)\n"},
    {"violation method-qualifiers",
     "(defgeneric area (shape))\n"
     "(defmethod area :before :after ((a <integer>)) a)\n",
     "case.lsp:2: error: bad method qualifiers in (area :before :after ((a <integer>)) a)\n"},
    {"violation not-top-form",
     "(defun outer () (defun inner () 1))\n",
     "case.lsp:1: error: definition not at top level: outer\n"},
};

/* Set once by main through mkdtemp; run builds the path of case.lsp from it and makes it the
   child's working directory. */
static char directory[64];

/* Runs vorn on case.lsp in the scratch directory; its standard error into err. */
static int run(const char* program, char* err, size_t err_size, size_t* out_length) {
  char path[128];
  snprintf(path, sizeof path, "%s/case.lsp", directory);
  /* Mode "w" empties the file left by the case before, so a shorter program does not keep the tail
     of a longer one. */
  FILE* f = fopen(path, "w");
  /* The order matters: a null f stops the chain before fputs, and fclose is checked because
     buffered text may reach the disk only then. Trouble in setting up a case exits with 2, apart
     from the 1 that main returns for wrong reports. */
  if (!f || fputs(program, f) < 0 || fclose(f) != 0) exit(2);
  int err_pipe[2], out_pipe[2];
  /* Two pipes keep the streams apart, so that text on the wrong one is noticed: the error text is
     compared, while standard output has to stay empty. */
  if (pipe(err_pipe) || pipe(out_pipe)) exit(2);
  pid_t child = fork();
  if (child < 0) exit(2);
  if (child == 0) {
    /* Being in the scratch directory lets vorn be given the bare name case.lsp, which is how the
       reports begin, whatever name mkdtemp chose. It also makes the t.txt that one case opens land
       there. Only the child moves; the parent keeps its own working directory. */
    if (chdir(directory) != 0) _exit(126);
    /* The copies on descriptors 1 and 2 survive the exec, so whatever vorn writes to its standard
       streams arrives in the parent's pipes. */
    dup2(err_pipe[1], 2);
    dup2(out_pipe[1], 1);
    /* The child only writes to these pipes; the read ends belong to the parent. */
    close(err_pipe[0]);
    close(out_pipe[0]);
    /* The working directory has already changed, so a relative VORN_CLI_PATH would be looked up
       inside the scratch directory. The cast makes the closing argument a real null pointer, which
       a function with variable arguments needs. */
    execl(VORN_CLI_PATH, "vorn", "case.lsp", (char*)NULL);
    /* Reached only when the exec fails. Since _exit does not flush stdio, text the parent had
       buffered before the fork is not written a second time. The status 127, like 126 above,
       differs from the 1 that main wants, so the case counts as failed. */
    _exit(127);
  }
  /* While the parent still held a write end, the read loops below would never meet end of file,
     even after vorn had exited. */
  close(err_pipe[1]);
  close(out_pipe[1]);
  /* Counts the bytes stored so far. The loop stops at end of file, on a read error, or when only
     the byte for the terminator is left, so a longer report is cut off and then fails the
     comparison. */
  size_t n = 0;
  ssize_t got;
  while (n + 1 < err_size && (got = read(err_pipe[0], err + n, err_size - 1 - n)) > 0) n += (size_t)got;
  /* Makes the buffer a string for strcmp and hides whatever a longer report of an earlier case
     left behind it. */
  err[n] = 0;
  /* Standard output is counted, not kept: each read overwrites the chunk, and 300 bytes could
     arrive as 256 and then 44. The caller only needs to know whether the total is 0. */
  char out[256];
  *out_length = 0;
  while ((got = read(out_pipe[0], out, sizeof out)) > 0) *out_length += (size_t)got;
  close(err_pipe[0]);
  close(out_pipe[0]);
  int status;
  /* Comes after both pipes have been read to their end, and collects the child so that no zombie
     is left for each case. */
  if (waitpid(child, &status, 0) != child) exit(2);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int main(void) {
  /* The template sits in a writable array because mkdtemp puts the final name over its X's. With
     its terminator it takes 32 of the 64 bytes. */
  strcpy(directory, "/tmp/vorn-script-reports-XXXXXX");
  if (!mkdtemp(directory)) return 2;
  int failures = 0;
  /* One buffer serves all cases; run ends its text with a zero byte each time, so nothing has to
     be cleared in between. */
  static char err[16384];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case* c = &cases[i];
    /* Needs no initial value, since run sets it to 0 before adding up what it reads. */
    size_t out_length;
    int status = run(c->program, err, sizeof err, &out_length);
    /* All three must hold. Comparing the whole text also catches extra lines after a correct
       message, such as a backtrace where none is expected. */
    if (status != 1 || out_length != 0 || strcmp(err, c->report) != 0) {
      fprintf(stderr, "script reports host: %s: status %d, %zu bytes on standard output\n", c->what, status,
              out_length);
      /* Prints both texts in full so that they can be compared by eye. Each expected report ends
         in a newline, which puts the marker after it on a line of its own. */
      fprintf(stderr, "--- want:\n%s--- got:\n%s---\n", c->report, err);
      failures++;
    }
  }
  char path[128];
  /* The files the cases leave behind: run writes case.lsp, and the "stream-is-closed" case creates
     t.txt. A new case that creates another file needs its name here and a higher bound in the
     loop, or the rmdir below fails and the directory stays. */
  const char* leftovers[] = {"case.lsp", "t.txt"};
  for (size_t i = 0; i < 2; ++i) {
    snprintf(path, sizeof path, "%s/%s", directory, leftovers[i]);
    /* The result is ignored, so a file that was never created, say because its case failed early,
       does no harm. */
    unlink(path);
  }
  rmdir(directory);
  return failures == 0 ? 0 : 1;
}
