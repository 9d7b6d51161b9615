// vorn_fuzz: the evaluator fuzz driver. Mutates a corpus of seed programs from a fixed
// seed and runs every mutant through the file runner (vorn FILE), the interactive loop
// (vorn < FILE) and eval_string in a C host, each under a time limit. A crash, a hang, a
// sanitizer report, a system-error condition, an unexpected exit status or an interpreter
// left unusable is a fault: the driver shrinks the input and prints it with the command
// that reproduces it. Uses only POSIX process control; no interpreter internals.
//
// usage: vorn_fuzz --vorn PATH --host PATH [options] SEED_PATH...
//   SEED_PATH      a seed file or a directory (its *.lsp and *.in files)
//   --seconds N    run for N seconds (VORN_FUZZ_SECONDS overrides), default 60
//   --seed S       the fixed seed (VORN_FUZZ_SEED overrides), default 1
//   --jobs J       worker processes at a time, 1..4 (VORN_FUZZ_JOBS), default 2
//   --timeout T    seconds per run, default 5
//   --shrink-seconds N  time spent shrinking one fault's input, default 30
//   --known FILE   known faults, not reported: NAME<tab>REPORT-REGEX<tab>INPUT-REGEX lines
//   --out DIR      where failing inputs (and the first timeouts of unbounded programs)
//                  are saved, default ./fuzz-faults
//   --runs N       stop after N mutants
//   --index I      run only mutant I (reproduction); with --print just print it
//   --sanitized    the binaries carry the sanitizers (no memory limit is set)
//   --recheck-known  a known fault counts only if its pattern matches the shrunk input too
// With VORN_GC_STRESS set, which the runs inherit, the run lasts at most 30 seconds (unless
// VORN_FUZZ_SECONDS says otherwise) with six times the time limit per run.
// A different output of the file runner and eval_string for the same deterministic
// program is a fault too.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- tokens -----------------------------------------------------------------------------

enum class Kind { Open, Close, Prefix, String, Atom };

struct Token {
  Kind kind;
  std::string text;
};

using Tokens = std::vector<Token>;

bool is_delimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '(' ||
         c == ')' || c == '\'' || c == ',' || c == ';' || c == '`' || c == '"' || c == 0;
}

// Splits source text into tokens; comments are dropped. Never fails: odd text becomes atoms.
Tokens tokenize(std::string_view s) {
  Tokens out;
  size_t i = 0, n = s.size();
  auto atom_end = [&](size_t j) {
    while (j < n && !is_delimiter(s[j])) {
      if (s[j] == '|') {  // a barred part runs to its closing bar
        ++j;
        while (j < n && s[j] != '|') j += (s[j] == '\\' && j + 1 < n) ? 2 : 1;
        if (j < n) ++j;
      } else {
        ++j;
      }
    }
    return j;
  };
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == ';') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Kind::Open : Kind::Close, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && s[j] != '"') j += (s[j] == '\\' && j + 1 < n) ? 2 : 1;
      j = std::min(j + 1, n);
      out.push_back({Kind::String, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == '\'' || c == '`') {
      out.push_back({Kind::Prefix, std::string(1, c)});
      ++i;
    } else if (c == ',') {
      bool at = i + 1 < n && s[i + 1] == '@';
      out.push_back({Kind::Prefix, at ? ",@" : ","});
      i += at ? 2 : 1;
    } else if (c == '#' && i + 1 < n) {
      char d = s[i + 1];
      if (d == '(') {
        out.push_back({Kind::Open, "#("});
        i += 2;
      } else if (d == '\'') {
        out.push_back({Kind::Prefix, "#'"});
        i += 2;
      } else if (d == '|') {
        int depth = 1;
        size_t j = i + 2;
        while (j < n && depth > 0) {
          if (s[j] == '|' && j + 1 < n && s[j + 1] == '#') --depth, j += 2;
          else if (s[j] == '#' && j + 1 < n && s[j + 1] == '|') ++depth, j += 2;
          else ++j;
        }
        i = j;
      } else if (d == '!') {
        while (i < n && s[i] != '\n') ++i;
      } else if (d == '\\') {
        size_t j = std::min(i + 3, n);
        j = atom_end(j);
        out.push_back({Kind::Atom, std::string(s.substr(i, j - i))});
        i = j;
      } else {
        size_t j = i + 1;
        while (j < n && isdigit((unsigned char)s[j])) ++j;
        if (j < n && (s[j] == 'a' || s[j] == 'A')) {
          out.push_back({Kind::Prefix, std::string(s.substr(i, j + 1 - i))});
          i = j + 1;
        } else {
          j = atom_end(i + 1);
          out.push_back({Kind::Atom, std::string(s.substr(i, j - i))});
          i = j;
        }
      }
    } else {
      size_t j = atom_end(i + 1);
      out.push_back({Kind::Atom, std::string(s.substr(i, j - i))});
      i = j;
    }
  }
  return out;
}

// Writes tokens back as text: one top-level form per line, prefixes glued to their datum.
std::string render(const Tokens& t) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    out += t[i].text;
    if (t[i].kind == Kind::Prefix) continue;
    if (t[i].kind == Kind::Open) {
      ++depth;
      continue;
    }
    if (t[i].kind == Kind::Close && depth > 0) --depth;
    bool next_close = i + 1 < t.size() && t[i + 1].kind == Kind::Close;
    out += depth == 0 ? "\n" : (next_close ? "" : " ");
  }
  return out;
}

// The end (exclusive) of the form starting at token i: a prefix with its datum, a list
// through its closing parenthesis, or one token. An unclosed list ends at the end.
size_t form_end(const Tokens& t, size_t i) {
  size_t guard = 0;
  while (i < t.size() && t[i].kind == Kind::Prefix && guard++ < 64) ++i;
  if (i >= t.size()) return t.size();
  if (t[i].kind != Kind::Open) return i + 1;
  int depth = 0;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j].kind == Kind::Open) ++depth;
    else if (t[j].kind == Kind::Close && --depth == 0) return j + 1;
  }
  return t.size();
}

std::vector<std::pair<size_t, size_t>> top_level_forms(const Tokens& t) {
  std::vector<std::pair<size_t, size_t>> forms;
  for (size_t i = 0; i < t.size();) {
    size_t e = form_end(t, i);
    forms.push_back({i, e});
    i = e;
  }
  return forms;
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// ---- the deterministic generator -----------------------------------------------------------

struct Rng {
  uint64_t state;
  explicit Rng(uint64_t s) : state(s) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : size_t(next() % n); }
  bool chance(int percent) { return below(100) < size_t(percent); }
};

// Atoms put in place of others: boundary numbers, odd strings and characters, and values
// of every kind an operator may not expect.
constexpr const char* kEdgeValues[] = {
    "0", "-0", "1", "-1", "2", "7", "255", "256", "65535", "65536", "2147483647",
    "-2147483648", "2147483648", "-2147483649", "4294967296", "99999999999999999999",
    "1073741824", "-1073741824", "0.0", "-0.0", "0.5", "-1.5", "1e38", "3.4e38", "1e39",
    "-1e39", "1.0e-45", "1e-50", "1e10", "123.456e-7", "#b101", "#b-1", "#o777", "#x7fffffff",
    "#x-80000000", "#xFFFF", "nil", "t", "()", "'()", "\"\"", "\"a\"", "\"\\\"\"", "\"\\\\\"",
    "\"~A~%\"", "\"~S ~D ~B ~O ~X\"", "\"~\"", "\"~&~%~~\"", "\"~10,3F\"", "\"~5,'0D\"",
    "\"~C\"", "\"~G\"", "\"~T~2T\"", "\"\x01\x02\x7f\"", "\"\t\r\f\"", "\"line\nbreak\"",
    "#\\a", "#\\A", "#\\space", "#\\newline", "#\\(", "#\\\\", "#\\;", "#\\\"", "#\\~",
    "'sym", "'|Odd Sym|", "'||", ":key", "&rest", ":rest", "'(1 . 2)", "'(1 2 . 3)",
    "'(a b c)", "'((a . 1) (b . 2))", "'(nil)", "'(())", "(list 1 2 3)", "(list)",
    "(create-list 3 0)", "#()", "#(1 2 3)", "#(#(1) \"s\" #\\c)", "#0a5", "#1a(1 2)",
    "#2a((1 2) (3 4))", "#3a(((1)))", "(vector 1 2)", "(create-string 3 #\\x)",
    "(create-vector 4 nil)", "(create-array '(2 2) 0)", "(lambda (x) x)", "(lambda (&rest r) r)",
    "#'car", "#'list", "#'+", "#'funcall", "(standard-output)", "(standard-input)",
    "(error-output)", "(create-string-input-stream \"(1 2) x\")",
    "(create-string-output-stream)", "<integer>", "<string>", "<object>", "<cons>",
    "(class <object>)", "(class <integer>)", "(class <standard-class>)", "(gensym)",
    "(ignore-errors (car 1))", "(catch 'c (car 1))", "'car", "'quote", "'lambda", "'nil",
    "*pi*", "*most-positive-float*", "*most-negative-float*", "(make-condition)",
    "(convert 65 <character>)", "(convert \"12\" <integer>)", "(convert 1.5 <string>)"};

// Forms that wrap another to nest it deeply; X stands for the wrapped form.
constexpr const char* kWrappers[] = {
    "(progn X)", "(car (list X))", "(let ((fz X)) fz)", "(if t X nil)", "(list X)",
    "(quote X)", "(ignore-errors X)", "(block b X)", "(catch 'c X)", "(unwind-protect X nil)",
    "(funcall (lambda () X))", "(vector X)", "(cons X nil)", "(let* ((a 1)) X)",
    "(flet ((f () X)) (f))", "(labels ((g () X)) (g))", "(dynamic-let ((*d* 1)) X)",
    "(with-handler (lambda (c) (throw 'z c)) X)", "(cond (t X))", "(case 1 ((1) X))",
    "(and t X)", "(or nil X)", "`(a ,X)", "(tagbody X)", "(the <object> X)"};

// Operators put in place of others in operator position (not while: a random condition is
// almost always true, and the run would only wait for its time limit).
constexpr const char* kOperators[] = {
    "car", "cdr", "cons", "list", "append", "reverse", "nreverse", "length", "elt", "set-elt",
    "subseq", "map-into", "mapcar", "mapc", "mapcan", "maplist", "mapl", "mapcon", "member",
    "assoc", "apply", "funcall", "+", "-", "*", "/", "div", "mod", "quotient", "reciprocal",
    "gcd", "lcm", "expt", "sqrt", "isqrt", "exp", "log", "sin", "atan", "atan2", "floor",
    "ceiling", "round", "truncate", "abs", "max", "min", "=", "/=", "<", ">=", "eq", "eql",
    "equal", "not", "null", "float", "parse-number", "format", "format-object",
    "format-integer", "format-float", "format-char", "string-append", "string-index",
    "char-index", "create-string", "create-vector", "create-array", "create-list", "aref",
    "garef", "set-aref", "set-garef", "vector", "array-dimensions", "string=", "string<",
    "char=", "char<", "convert", "class-of", "instancep", "subclassp", "property",
    "set-property", "remove-property", "gensym", "identity", "read", "read-char",
    "read-line", "preview-char", "create-string-input-stream", "create-string-output-stream",
    "get-output-stream-string", "error", "cerror", "signal-condition", "eval", "symbolp",
    "consp", "listp", "stringp", "characterp", "integerp", "floatp", "functionp",
    "set-car", "set-cdr", "let", "let*", "progn", "if", "cond", "case", "and", "or",
    "block", "return-from", "catch", "throw", "unwind-protect", "ignore-errors", "quote",
    "function", "lambda", "setq", "setf", "the", "assure", "dynamic", "dynamic-let", "flet",
    "labels", "tagbody", "go", "defun", "defmacro", "defglobal", "defdynamic", "defconstant",
    "defclass", "defgeneric", "defmethod", "create", "call-next-method", "next-method-p",
    "defpackage", "in-package", "with-handler", "continue-condition", "time"};

// Symbols whose effects reach outside the run: their forms are dropped from the seeds and
// mutants naming them are not run.
constexpr std::string_view kForbidden[] = {"system", "exit", "deflink", "quit"};
// Symbols that reach files: with one of them, every string must be a plain relative name.
constexpr std::string_view kFileOperators[] = {
    "open-input-file", "open-output-file", "open-io-file", "with-open-input-file",
    "with-open-output-file", "with-open-io-file", "load", "probe-file", "file-length"};
// Constructs that can run without end or for very long by design; a timeout of a program
// holding one is not a fault.
constexpr std::string_view kUnbounded[] = {
    "while", "for", "tagbody", "go", "defun", "labels", "flet", "defmethod", "defgeneric",
    "defmacro", "create-list", "create-vector", "create-string", "create-array", "expt",
    "read", "read-line", "read-char", "preview-char", "apply", "funcall", "mapcar", "mapc",
    "mapcan", "maplist", "mapl", "mapcon", "map-into", "eval", "string-append", "append",
    "time"};

// Symbols whose results differ from run to run or between the file runner (which has the
// file name as its argument) and eval_string; their output is not compared.
constexpr std::string_view kNondeterministic[] = {
    "get-argument", "get-environment", "time", "get-internal-real-time", "get-internal-run-time",
    "get-universal-time", "strftime", "error-output", "with-error-output", "read", "read-line",
    "read-char", "preview-char", "read-byte", "stream-ready-p", "standard-input"};

// The last name part of a symbol token, lower-cased: islisp:while is while.
std::string symbol_name(const std::string& atom) {
  std::string s = lower(atom);
  size_t colon = s.rfind(':');
  if (colon != std::string::npos && colon + 1 < s.size()) s = s.substr(colon + 1);
  if (s.size() >= 2 && s.front() == '|' && s.back() == '|') s = s.substr(1, s.size() - 2);
  return s;
}

template <size_t N>
bool names_any(const Tokens& t, const std::string_view (&names)[N]) {
  for (const Token& tok : t) {
    if (tok.kind != Kind::Atom) continue;
    std::string name = symbol_name(tok.text);
    for (std::string_view n : names)
      if (name == n) return true;
  }
  return false;
}

struct Seed {
  std::string path;
  Tokens tokens;
};

// A seed without the top-level forms that name forbidden symbols.
Tokens without_forbidden(const Tokens& t) {
  Tokens out;
  for (auto [b, e] : top_level_forms(t)) {
    Tokens form(t.begin() + long(b), t.begin() + long(e));
    if (!names_any(form, kForbidden)) out.insert(out.end(), form.begin(), form.end());
  }
  return out;
}

class Mutator {
 public:
  explicit Mutator(const std::vector<Seed>& corpus) : corpus_(corpus) {}

  // Mutant number index of the fixed seed: a seed program changed one to eight times.
  Tokens mutant(uint64_t seed, uint64_t index, size_t* origin) const {
    Rng rng(seed * 0x2545F4914F6CDD1Dull ^ (index + 1) * 0x9E3779B97F4A7C15ull);
    rng.next();
    size_t which = rng.below(corpus_.size());
    *origin = which;
    if (rng.chance(25)) {  // a program of calls with odd arguments, after a seed's definitions
      *origin = corpus_.size();
      Tokens t = definitions(corpus_[which].tokens);
      Tokens calls = tokenize(call_storm(rng));
      t.insert(t.end(), calls.begin(), calls.end());
      if (rng.chance(50)) mutate(rng, t);
      return t;
    }
    if (rng.chance(8)) return {{Kind::Atom, byte_mutant(rng, render(corpus_[which].tokens))}};
    Tokens t = corpus_[which].tokens;
    size_t count = 1 + rng.below(rng.chance(20) ? 8 : 3);
    for (size_t k = 0; k < count; ++k) mutate(rng, t);
    if (rng.chance(30)) t = guard_forms(t);
    return t;
  }

 private:
  const std::vector<Seed>& corpus_;

  // A random form (token range) of a random seed program.
  Tokens donor(Rng& rng) const {
    const Tokens& d = corpus_[rng.below(corpus_.size())].tokens;
    if (d.empty()) return {{Kind::Atom, "nil"}};
    size_t b = rng.below(d.size());
    while (b < d.size() && d[b].kind == Kind::Close) ++b;
    if (b >= d.size()) return {{Kind::Atom, "nil"}};
    return Tokens(d.begin() + long(b), d.begin() + long(form_end(d, b)));
  }

  static void replace_range(Tokens& t, size_t b, size_t e, const Tokens& with) {
    t.erase(t.begin() + long(b), t.begin() + long(e));
    t.insert(t.begin() + long(b), with.begin(), with.end());
  }

  // A token index that starts a form (not a closing parenthesis), or t.size() if none.
  static size_t form_start(Rng& rng, const Tokens& t) {
    for (int tries = 0; tries < 8 && !t.empty(); ++tries) {
      size_t i = rng.below(t.size());
      if (t[i].kind != Kind::Close) return i;
    }
    return t.size();
  }

  static Tokens text_tokens(const std::string& s) { return tokenize(s); }

  // Text changed byte by byte, for the reader: ranges cut or repeated, random bytes put
  // in. Returned as one token holding the raw text.
  static std::string byte_mutant(Rng& rng, std::string text) {
    for (size_t k = 0, n = 1 + rng.below(6); k < n; ++k) {
      size_t at = rng.below(text.size() + 1), len = 1 + rng.below(rng.chance(20) ? 200 : 8);
      len = std::min(len, text.size() - at);
      switch (rng.below(3)) {
        case 0: text.erase(at, len); break;
        case 1: text.insert(at, text.substr(at, len)); break;
        default: {
          static constexpr char syntax[] = "()#\\|\"';`,@.:&+-e0123456789abn \n";
          std::string bytes;
          for (size_t b = 0; b < len; ++b)
            bytes += rng.chance(70) ? syntax[rng.below(sizeof syntax - 1)] : char(rng.below(256));
          text.insert(at, bytes);
        }
      }
    }
    return text;
  }

  // The defining top-level forms of a program.
  static Tokens definitions(const Tokens& t) {
    Tokens out;
    for (auto [b, e] : top_level_forms(t)) {
      std::string head = b + 1 < e && t[b].kind == Kind::Open ? symbol_name(t[b + 1].text) : "";
      if (head.rfind("def", 0) == 0) out.insert(out.end(), t.begin() + long(b), t.begin() + long(e));
    }
    return out;
  }

  // A random expression: an edge value, a format call with a random control string, or
  // an operator applied to zero to four random expressions.
  static std::string expression(Rng& rng, int depth) {
    if (depth <= 0 || rng.chance(40)) return kEdgeValues[rng.below(std::size(kEdgeValues))];
    if (rng.chance(8)) {
      constexpr const char* pieces[] = {"~A", "~S", "~D", "~B", "~O", "~X", "~3R", "~36R", "~1R", "~37R",
                                        "~G", "~C", "~%", "~&", "~~", "~10T", "~0T", "~", "~q", "~-2R",
                                        "~2,3R", "x", " ", "~5D"};
      std::string control = "\"";
      for (size_t k = 0, n = rng.below(6); k < n; ++k) control += pieces[rng.below(std::size(pieces))];
      control += "\"";
      std::string call = "(format (create-string-output-stream) " + control;
      for (size_t k = 0, n = rng.below(4); k < n; ++k) call += " " + expression(rng, depth - 1);
      return call + ")";
    }
    std::string call = std::string("(") + kOperators[rng.below(std::size(kOperators))];
    for (size_t k = 0, n = rng.below(5); k < n; ++k) call += " " + expression(rng, depth - 1);
    return call + ")";
  }

  static std::string call_storm(Rng& rng) {
    std::string text;
    for (size_t k = 0, n = 5 + rng.below(25); k < n; ++k)
      text += "(ignore-errors " + expression(rng, 1 + int(rng.below(4))) + ")\n";
    return text;
  }

  // Every top-level form that defines nothing wrapped in ignore-errors, so that the runs
  // reach the forms after a failing one.
  static Tokens guard_forms(const Tokens& t) {
    Tokens out;
    for (auto [b, e] : top_level_forms(t)) {
      std::string head = b + 1 < e && t[b].kind == Kind::Open ? symbol_name(t[b + 1].text) : "";
      bool defining = head.rfind("def", 0) == 0 || head == "in-package" || head == "progn";
      if (!defining) out.push_back({Kind::Open, "("}), out.push_back({Kind::Atom, "ignore-errors"});
      out.insert(out.end(), t.begin() + long(b), t.begin() + long(e));
      if (!defining) out.push_back({Kind::Close, ")"});
    }
    return out;
  }

  void mutate(Rng& rng, Tokens& t) const {
    if (t.size() > 30000) {  // keep mutants small: cut the tail
      t.resize(30000);
      return;
    }
    if (t.empty()) {
      t = donor(rng);
      return;
    }
    size_t i = rng.below(t.size());
    switch (rng.below(16)) {
      case 0:  // delete a token
        t.erase(t.begin() + long(i));
        break;
      case 1:  // duplicate a token
        t.insert(t.begin() + long(i), t[i]);
        break;
      case 2:  // swap two tokens
        std::swap(t[i], t[rng.below(t.size())]);
        break;
      case 3: {  // delete a form
        size_t b = form_start(rng, t);
        if (b < t.size()) t.erase(t.begin() + long(b), t.begin() + long(form_end(t, b)));
        break;
      }
      case 4: {  // duplicate a form, sometimes many times
        size_t b = form_start(rng, t);
        if (b >= t.size()) break;
        Tokens f(t.begin() + long(b), t.begin() + long(form_end(t, b)));
        size_t times = rng.chance(10) ? 1 + rng.below(60) : 1;
        for (size_t k = 0; k < times && t.size() < 30000; ++k) t.insert(t.begin() + long(b), f.begin(), f.end());
        break;
      }
      case 5:
      case 6: {  // replace a form with a form of another program
        size_t b = form_start(rng, t);
        if (b < t.size()) replace_range(t, b, form_end(t, b), donor(rng));
        break;
      }
      case 7: {  // insert a form of another program after an opening parenthesis
        Tokens d = donor(rng);
        size_t at = i;
        for (size_t k = 0; k < t.size(); ++k) {
          size_t j = (i + k) % t.size();
          if (t[j].kind == Kind::Open) {
            at = j + 1 + (rng.chance(50) ? 1 : 0);
            break;
          }
        }
        at = std::min(at, t.size());
        t.insert(t.begin() + long(at), d.begin(), d.end());
        break;
      }
      case 8:
      case 9:
      case 10: {  // replace an atom with an edge value
        for (size_t k = 0; k < t.size(); ++k) {
          size_t j = (i + k) % t.size();
          if (t[j].kind == Kind::Atom || t[j].kind == Kind::String) {
            Tokens v = text_tokens(kEdgeValues[rng.below(std::size(kEdgeValues))]);
            replace_range(t, j, j + 1, v);
            break;
          }
        }
        break;
      }
      case 11: {  // another operator in operator position
        for (size_t k = 0; k < t.size(); ++k) {
          size_t j = (i + k) % t.size();
          if (t[j].kind == Kind::Open && j + 1 < t.size() && t[j + 1].kind == Kind::Atom) {
            t[j + 1].text = kOperators[rng.below(std::size(kOperators))];
            break;
          }
        }
        break;
      }
      case 12: {  // nest a form deeply in wrappers
        size_t b = form_start(rng, t);
        if (b >= t.size()) break;
        size_t e = form_end(t, b);
        Tokens inner(t.begin() + long(b), t.begin() + long(e));
        std::string w = kWrappers[rng.below(std::size(kWrappers))];
        size_t depth = rng.chance(15) ? 20 + rng.below(180) : 1 + rng.below(12);
        size_t x = w.find('X');
        Tokens pre = text_tokens(w.substr(0, x)), post = text_tokens(w.substr(x + 1));
        Tokens out;
        for (size_t k = 0; k < depth; ++k) out.insert(out.end(), pre.begin(), pre.end());
        out.insert(out.end(), inner.begin(), inner.end());
        for (size_t k = 0; k < depth; ++k) out.insert(out.end(), post.begin(), post.end());
        replace_range(t, b, e, out);
        break;
      }
      case 13: {  // swap two forms
        size_t a = form_start(rng, t), b = form_start(rng, t);
        if (a >= t.size() || b >= t.size() || a == b) break;
        if (a > b) std::swap(a, b);
        size_t ae = form_end(t, a), be = form_end(t, b);
        if (ae > b) break;  // nested or overlapping
        Tokens fa(t.begin() + long(a), t.begin() + long(ae)), fb(t.begin() + long(b), t.begin() + long(be));
        replace_range(t, b, be, fa);
        replace_range(t, a, ae, fb);
        break;
      }
      case 14: {  // change one byte of an atom or string
        Token& tok = t[i];
        if (tok.kind != Kind::Atom && tok.kind != Kind::String) break;
        if (tok.text.empty()) break;
        constexpr char bytes[] = {'(', ')', '.', '#', '|', '\\', ':', '&', '"', ' ', '1', '-', '+', 'e', '\x7f', '\x01', '@', ',', '\0', '`', ';'};
        tok.text[rng.below(tok.text.size())] = bytes[rng.below(sizeof bytes)];
        break;
      }
      default: {  // cut the program short
        t.resize(i);
        break;
      }
    }
  }
};

// ---- the known faults -------------------------------------------------------------------

// One known fault: a name, a pattern for the fault's report ("-": skip matching mutants
// without running them) and a pattern for the input.
struct KnownPattern {
  std::string name;
  bool before_run;
  std::regex report, input;
};

std::vector<KnownPattern> load_known(const std::string& path) {
  std::vector<KnownPattern> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "vorn_fuzz: cannot read %s\n", path.c_str());
    exit(2);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t'), tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (tab2 == std::string::npos) {
      fprintf(stderr, "vorn_fuzz: want NAME<tab>REPORT<tab>INPUT in %s: %s\n", path.c_str(), line.c_str());
      exit(2);
    }
    std::string report = line.substr(tab + 1, tab2 - tab - 1);
    constexpr auto flags = std::regex::icase | std::regex::ECMAScript;
    try {
      out.push_back({line.substr(0, tab), report == "-", std::regex(report == "-" ? "" : report, flags),
                     std::regex(line.substr(tab2 + 1), flags)});
    } catch (const std::regex_error&) {
      fprintf(stderr, "vorn_fuzz: bad pattern in %s: %s\n", path.c_str(), line.c_str());
      exit(2);
    }
  }
  return out;
}

// ---- running one program ------------------------------------------------------------------

// Compare runs the file runner and eval_string and compares what the program wrote.
enum class Mode { File, Loop, Host, Compare };
constexpr const char* kModeNames[] = {"file", "loop", "eval_string", "file and eval_string"};

enum class Outcome { Ok, Crash, Hang, Sanitizer, SystemError, BadStatus, Unusable, Diverge };
constexpr const char* kOutcomeNames[] = {"ok", "crash", "hang", "sanitizer report", "system-error",
                                         "unexpected exit status", "interpreter unusable",
                                         "different output"};

struct Options {
  std::string vorn, host, known, out = "fuzz-faults";
  std::vector<std::string> seeds;
  double seconds = 60, timeout = 5, shrink_seconds = 30;
  uint64_t seed = 1;
  int jobs = 2;
  long runs = -1, index = -1;
  bool print_only = false, sanitized = false, recheck_known = false;
};

struct RunResult {
  Outcome outcome = Outcome::Ok;
  std::string detail;  // the line that shows the fault
  std::string out;     // what the program wrote on standard output
  int status = 0;      // exit status
  bool exhausted = false;  // stopped by stack or storage exhaustion, whose depth varies
};

// Output with the heap addresses of printed objects masked, as they differ by process.
std::string mask_addresses(const std::string& s) {
  static const std::regex address("-?[0-9A-F]{5,}");
  return std::regex_replace(s, address, "@");
}

// The file runner and eval_string run the same forms up to the first failure, so what
// the file run wrote must begin what eval_string wrote (which adds the value). An input
// ending inside a form may count as failed in one and not the other, so only the output
// is compared.
RunResult compare_outputs(const RunResult& file, const RunResult& host) {
  RunResult r;
  if (file.exhausted || host.exhausted) return r;  // the two hosts' stacks differ in depth
  std::string a = mask_addresses(file.out), b = mask_addresses(host.out);
  if (b.compare(0, a.size(), a) != 0) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    r.outcome = Outcome::Diverge;
    auto shown = [](std::string t) {  // one line: line feeds written as \n
      for (size_t k = 0; (k = t.find('\n', k)) != std::string::npos;) t.replace(k, 1, "\\n");
      return t;
    };
    r.detail = "from byte " + std::to_string(at) + ": file wrote \"" + shown(a.substr(at, 60)) +
               "\", eval_string \"" + shown(b.substr(at, 60)) + "\"";
  }
  return r;
}

std::string read_prefix(const fs::path& p, size_t limit) {
  std::ifstream in(p, std::ios::binary);
  std::string s(limit, '\0');
  in.read(s.data(), long(limit));
  s.resize(size_t(in.gcount()));
  return s;
}

std::string line_around(const std::string& s, size_t at) {
  size_t b = s.rfind('\n', at);
  b = b == std::string::npos ? 0 : b + 1;
  size_t e = s.find('\n', at);
  return s.substr(b, std::min(e == std::string::npos ? s.size() : e, b + 300) - b);
}

// The first stack frame of a sanitizer report that is not in the sanitizer runtime.
std::string first_frame(const std::string& err) {
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find_first_not_of(' ');
    if (hash == std::string::npos || line[hash] != '#') continue;
    size_t in_pos = line.find(" in ");
    if (in_pos == std::string::npos) continue;
    std::string where = line.substr(in_pos + 4);
    if (where.find("__asan") == 0 || where.find("__interceptor") == 0 || where.find("__ubsan") == 0 ||
        where.find("__sanitizer") == 0)
      continue;
    return where.substr(0, 160);
  }
  return "";
}

class Runner {
 public:
  Runner(const Options& o, fs::path dir) : opt_(o), dir_(std::move(dir)) {}

  // Runs text through one mode in a fresh copy of the work directory.
  RunResult run(Mode mode, const std::string& text) {
    if (mode == Mode::Compare) {
      RunResult file = run(Mode::File, text);
      RunResult host = run(Mode::Host, text);
      if (file.outcome != Outcome::Ok || host.outcome != Outcome::Ok) return {};
      return compare_outputs(file, host);
    }
    clean();
    fs::path prog = dir_ / "prog.lsp";
    {
      std::ofstream out(prog, std::ios::binary);
      out << text;
    }
    fs::path out_path = dir_ / "out.txt", err_path = dir_ / "err.txt";
    std::vector<std::string> argv;
    std::string input = "/dev/null";
    switch (mode) {
      case Mode::File: argv = {opt_.vorn, "prog.lsp"}; break;
      case Mode::Loop: argv = {opt_.vorn}; input = prog.string(); break;
      case Mode::Host:
      case Mode::Compare: argv = {opt_.host, "prog.lsp"}; break;
    }
    int status = 0;
    bool timed_out = false;
    if (!spawn(argv, input, out_path, err_path, &status, &timed_out)) {
      fprintf(stderr, "vorn_fuzz: cannot run %s\n", argv[0].c_str());
      exit(2);
    }
    RunResult r;
    std::string out = read_prefix(out_path, 4 << 20), err = read_prefix(err_path, 4 << 20);
    r.out = out;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (const char* name : {"condition-name stack-overflow", "condition-name storage-exhausted"})
      r.exhausted = r.exhausted || out.find(name) != std::string::npos || err.find(name) != std::string::npos;
    static constexpr const char* sanitizer_marks[] = {"ERROR: AddressSanitizer", "runtime error:",
                                                       "UndefinedBehaviorSanitizer", "AddressSanitizer:DEADLYSIGNAL"};
    for (const char* mark : sanitizer_marks) {
      size_t at = err.find(mark);
      if (at != std::string::npos) {
        r.outcome = Outcome::Sanitizer;
        r.detail = line_around(err, at) + " | " + first_frame(err.substr(at));
        return r;
      }
    }
    if (timed_out) {
      r.outcome = Outcome::Hang;
      r.detail = "no end within the time limit";
      return r;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGXFSZ) {
      r.outcome = Outcome::Crash;
      r.detail = std::string("killed by signal ") + strsignal(WTERMSIG(status));
      return r;
    }
    for (const std::string* s : {&out, &err}) {
      size_t at = s->find("condition-name system-error");
      if (at != std::string::npos) {
        r.outcome = Outcome::SystemError;
        r.detail = line_around(*s, at);
        return r;
      }
    }
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      if (mode == Mode::Host && code == 3) {
        r.outcome = Outcome::Unusable;
        r.detail = line_around(err, err.find("fuzz_eval_host"));
      } else if (code != 0 && code != 1) {
        r.outcome = Outcome::BadStatus;
        r.detail = "exit status " + std::to_string(code) + ": " + err.substr(0, 200);
      }
    }
    return r;
  }

 private:
  const Options& opt_;
  fs::path dir_;

  void clean() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) fs::remove_all(entry.path(), ec);
  }

  bool spawn(const std::vector<std::string>& args, const std::string& input, const fs::path& out,
             const fs::path& err, int* status, bool* timed_out) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setpgid(0, 0);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int in = open(input.c_str(), O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0) _exit(126);
      dup2(in, 0), dup2(o, 1), dup2(e, 2);
      close(in), close(o), close(e);
      rlimit fsize{16 << 20, 16 << 20};
      setrlimit(RLIMIT_FSIZE, &fsize);
      rlimit core{0, 0};
      setrlimit(RLIMIT_CORE, &core);
      if (!opt_.sanitized) {
        rlimit as{1536u << 20, 1536u << 20};
        setrlimit(RLIMIT_AS, &as);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid, pid);
    auto deadline = Clock::now() + std::chrono::milliseconds(long(opt_.timeout * 1000));
    *timed_out = false;
    for (useconds_t pause = 200;;) {
      pid_t w = waitpid(pid, status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return false;
      if (Clock::now() > deadline) {
        *timed_out = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
        break;
      }
      usleep(pause);
      pause = std::min<useconds_t>(pause * 2, 5000);
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 127) return false;
    kill(-pid, SIGKILL);  // nothing the program started outlives it
    return true;
  }
};

// ---- shrinking ---------------------------------------------------------------------------------

// Whether a mutant may be run: no forbidden symbol, file names kept inside the work directory.
// A byte-level mutant is one token of raw text: it is judged by the tokens it reads as.
Tokens as_read(const Tokens& t) { return t.size() == 1 && t[0].kind == Kind::Atom ? tokenize(t[0].text) : t; }

bool runnable_tokens(const Tokens& t);
bool runnable(const Tokens& t) { return runnable_tokens(as_read(t)); }
bool runnable_tokens(const Tokens& t) {
  if (names_any(t, kForbidden)) return false;
  if (names_any(t, kFileOperators)) {
    for (const Token& tok : t) {
      if (tok.kind != Kind::String) continue;
      std::string body = tok.text.size() >= 2 ? tok.text.substr(1, tok.text.size() - 2) : "";
      if (body.empty() || body[0] == '.' || body.find('/') != std::string::npos) return false;
    }
  }
  return true;
}

// The same fault again: the same outcome (and, for sanitizer reports, the same kind).
bool same_fault(const RunResult& a, const RunResult& b) {
  if (a.outcome != b.outcome) return false;
  if (a.outcome != Outcome::Sanitizer) return true;
  return a.detail.substr(0, a.detail.find(" | ")).find(b.detail.substr(0, 40)) != std::string::npos ||
         b.detail.substr(0, 40) == a.detail.substr(0, 40);
}

// Removes forms and unwraps lists while the fault stays; at most budget runs and the
// given seconds.
Tokens shrink(Runner& runner, Mode mode, Tokens t, const RunResult& fault, int budget, double seconds) {
  auto deadline = Clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  auto still = [&](const Tokens& c) {
    if (Clock::now() > deadline) budget = 0;
    if (budget <= 0 || !runnable(c)) return false;
    --budget;
    return same_fault(runner.run(mode, render(c)), fault);
  };
  if (t.size() == 1 && t[0].kind == Kind::Atom) {  // raw text: shrink its tokens if they fail too
    Tokens c = tokenize(t[0].text);
    if (c.size() > 1 && still(c)) t = std::move(c);
  }
  bool progress = true;
  while (progress && budget > 0) {
    progress = false;
    auto forms = top_level_forms(t);
    for (size_t k = forms.size(); k-- > 0 && budget > 0;) {
      Tokens c = t;
      c.erase(c.begin() + long(forms[k].first), c.begin() + long(forms[k].second));
      if (still(c)) t = std::move(c), progress = true;
    }
    // Inner forms, from the end, replaced by nothing.
    for (size_t i = t.size(); i-- > 0 && budget > 0;) {
      if (i >= t.size() || t[i].kind == Kind::Close) continue;
      size_t e = form_end(t, i);
      if (e - i < 2 && t[i].kind != Kind::Atom && t[i].kind != Kind::String) continue;
      Tokens c = t;
      c.erase(c.begin() + long(i), c.begin() + long(e));
      if (still(c)) t = std::move(c), progress = true;
    }
    // Lists replaced by their last element (unwraps wrappers).
    for (size_t i = 0; i < t.size() && budget > 0; ++i) {
      if (t[i].kind != Kind::Open) continue;
      size_t e = form_end(t, i);
      if (e > t.size() || t[e - 1].kind != Kind::Close || e - i < 3) continue;
      size_t last = i + 1, j = i + 1;
      while (j < e - 1) last = j, j = form_end(t, j);
      Tokens inner(t.begin() + long(last), t.begin() + long(e - 1));
      Tokens c = t;
      c.erase(c.begin() + long(i), c.begin() + long(e));
      c.insert(c.begin() + long(i), inner.begin(), inner.end());
      if (still(c)) t = std::move(c), progress = true;
    }
  }
  return t;
}

// ---- the driver --------------------------------------------------------------------------------

struct Fault {
  uint64_t index;
  Mode mode;
  RunResult result;
  std::string origin, input, minimal;
};

std::vector<Seed> load_corpus(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p)) {
        std::string ext = e.path().extension().string();
        if (ext == ".lsp" || ext == ".in") files.push_back(e.path().string());
      }
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());  // the corpus order fixes the mutants
  std::vector<Seed> corpus;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Tokens t = without_forbidden(tokenize(ss.str()));
    if (!t.empty()) corpus.push_back({f, std::move(t)});
  }
  return corpus;
}

void usage() {
  fputs("usage: vorn_fuzz --vorn PATH --host PATH [--seconds N] [--seed S] [--jobs J] [--timeout T]\n"
        "                 [--shrink-seconds N]\n"
        "                 [--known FILE [--recheck-known]] [--out DIR] [--runs N] [--index I [--print]]\n"
        "                 [--sanitized]\n"
        "                 SEED_PATH...\n",
        stderr);
  exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--vorn") o.vorn = value();
    else if (a == "--host") o.host = value();
    else if (a == "--seconds") o.seconds = atof(value().c_str());
    else if (a == "--seed") o.seed = strtoull(value().c_str(), nullptr, 10);
    else if (a == "--jobs") o.jobs = atoi(value().c_str());
    else if (a == "--timeout") o.timeout = atof(value().c_str());
    else if (a == "--shrink-seconds") o.shrink_seconds = atof(value().c_str());
    else if (a == "--known") o.known = value();
    else if (a == "--out") o.out = value();
    else if (a == "--runs") o.runs = atol(value().c_str());
    else if (a == "--index") o.index = atol(value().c_str());
    else if (a == "--print") o.print_only = true;
    else if (a == "--sanitized") o.sanitized = true;
    else if (a == "--recheck-known") o.recheck_known = true;
    else if (!a.empty() && a[0] == '-') usage();
    else o.seeds.push_back(a);
  }
  // A collection at every allocation makes each run many times slower: a shorter run
  // with a longer limit per run, unless a length is asked for.
  if (const char* s = getenv("VORN_GC_STRESS"); s && *s && strcmp(s, "0") != 0) {
    o.seconds = std::min(o.seconds, 30.0);
    o.timeout *= 6;
  }
  if (const char* s = getenv("VORN_FUZZ_SECONDS"); s && *s) o.seconds = atof(s);
  if (const char* s = getenv("VORN_FUZZ_SEED"); s && *s) o.seed = strtoull(s, nullptr, 10);
  if (const char* s = getenv("VORN_FUZZ_JOBS"); s && *s) o.jobs = atoi(s);
  o.jobs = std::clamp(o.jobs, 1, 4);
  if (o.vorn.empty() || o.host.empty() || o.seeds.empty()) usage();
  o.vorn = fs::absolute(o.vorn).string();
  o.host = fs::absolute(o.host).string();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(argc, argv);
  std::vector<Seed> corpus = load_corpus(opt.seeds);
  if (corpus.empty()) {
    fputs("vorn_fuzz: no seed programs\n", stderr);
    return 2;
  }
  std::vector<KnownPattern> known = load_known(opt.known);
  Mutator mutator(corpus);

  if (opt.index >= 0 && opt.print_only) {
    size_t origin;
    fputs(render(mutator.mutant(opt.seed, uint64_t(opt.index), &origin)).c_str(), stdout);
    return 0;
  }

  // Sanitizer reports must be told apart from the program's own exit statuses.
  setenv("ASAN_OPTIONS", "detect_leaks=0:exitcode=86:handle_abort=1", 0);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 0);
  unsetenv("VORN_FUZZ_SECONDS");

  char tmpl[] = "/tmp/vorn_fuzz.XXXXXX";
  const char* root_c = getenv("TMPDIR") ? nullptr : mkdtemp(tmpl);
  fs::path root;
  if (root_c) {
    root = root_c;
  } else {
    std::string t = std::string(getenv("TMPDIR")) + "/vorn_fuzz.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return 2;
    root = buf.data();
  }

  std::atomic<uint64_t> next{opt.index >= 0 ? uint64_t(opt.index) : 0};
  uint64_t last = opt.index >= 0 ? uint64_t(opt.index) + 1 : (opt.runs >= 0 ? uint64_t(opt.runs) : UINT64_MAX);
  std::atomic<long> ran{0}, skipped_filter{0}, skipped_known{0}, tolerated_hangs{0};
  std::map<std::string, long> known_hits;
  std::mutex lock;
  std::vector<Fault> faults;
  std::map<std::string, long> fault_counts;
  auto stop_at = Clock::now() + std::chrono::milliseconds(long(opt.seconds * 1000));
  std::atomic<bool> stop{false};

  auto origin_name = [&](size_t origin) {
    return origin < corpus.size() ? corpus[origin].path : std::string("generated calls");
  };
  auto worker = [&](int number) {
    fs::path dir = root / ("w" + std::to_string(number));
    fs::create_directories(dir);
    Runner runner(opt, dir);
    while (!stop) {
      uint64_t index = next++;
      if (index >= last || (opt.index < 0 && Clock::now() > stop_at)) break;
      size_t origin;
      Tokens t = mutator.mutant(opt.seed, index, &origin);
      if (!runnable(t)) {
        ++skipped_filter;
        continue;
      }
      std::string text = render(t);
      const KnownPattern* hit = nullptr;
      for (const KnownPattern& k : known)
        if (k.before_run && std::regex_search(text, k.input)) {
          hit = &k;
          break;
        }
      if (hit) {
        ++skipped_known;
        std::lock_guard g(lock);
        ++known_hits[hit->name];
        continue;
      }
      ++ran;
      RunResult file_run, host_run;
      Tokens read = as_read(t);
      bool deterministic = !names_any(read, kNondeterministic);
      for (Mode mode : {Mode::File, Mode::Loop, Mode::Host, Mode::Compare}) {
        RunResult r;
        if (mode == Mode::Compare) {
          if (!deterministic || file_run.outcome != Outcome::Ok || host_run.outcome != Outcome::Ok) continue;
          r = compare_outputs(file_run, host_run);
        } else {
          r = runner.run(mode, text);
          (mode == Mode::File ? file_run : host_run) = r;
        }
        if (r.outcome == Outcome::Ok) continue;
        if (r.outcome == Outcome::Hang && names_any(read, kUnbounded)) {
          // Kept for a look: a loop by construction, or a hang the filter hides.
          if (tolerated_hangs++ < 40) {
            std::error_code ec;
            fs::create_directories(opt.out, ec);
            std::ofstream(fs::path(opt.out) / ("timeout-" + std::to_string(index) + "-" + kModeNames[int(mode)] + ".lsp"),
                          std::ios::binary)
                << text;
          }
          break;  // the other modes would most likely wait as long
        }
        std::string signature = std::string(kOutcomeNames[int(r.outcome)]) + " in " + kModeNames[int(mode)] + ": " +
                                (r.outcome == Outcome::Sanitizer ? r.detail : r.outcome == Outcome::SystemError ? "" : r.detail);
        auto known_in = [&](const std::string& input) -> const KnownPattern* {
          for (const KnownPattern& k : known)
            if (!k.before_run && std::regex_search(signature, k.report) && std::regex_search(input, k.input)) return &k;
          return nullptr;
        };
        const KnownPattern* known_fault = known_in(text);
        Tokens minimal;
        if (known_fault && opt.recheck_known) {  // the pattern must still match the shrunk input
          minimal = shrink(runner, mode, t, r, 80, opt.shrink_seconds / 2);
          known_fault = known_in(render(minimal));
        }
        std::unique_lock g(lock);
        if (known_fault) {
          ++known_hits[known_fault->name];
          break;
        }
        // Sanitizer reports differ by their frame; other faults get a few reports each.
        if (fault_counts[signature]++ >= (r.outcome == Outcome::Sanitizer ? 1 : 6)) break;
        g.unlock();
        if (minimal.empty()) minimal = shrink(runner, mode, t, r, opt.index >= 0 ? 400 : 250, opt.shrink_seconds);
        Fault f{index, mode, r, origin_name(origin), text, render(minimal)};
        g.lock();
        faults.push_back(f);
        fprintf(stderr, "vorn_fuzz: %s in %s (mutant %llu of %s): %s\n", kOutcomeNames[int(r.outcome)],
                kModeNames[int(mode)], (unsigned long long)index, origin_name(origin).c_str(), r.detail.c_str());
        break;  // one report per mutant
      }
    }
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < opt.jobs; ++k) threads.emplace_back(worker, k);
  for (std::thread& th : threads) th.join();
  std::error_code ec;
  fs::remove_all(root, ec);

  fprintf(stderr, "vorn_fuzz: seed %llu, %zu seed programs, %ld mutants run (3 modes each), %ld not runnable, "
          "%ld skipped as known faults, %ld timeouts of unbounded programs\n",
          (unsigned long long)opt.seed, corpus.size(), ran.load(), skipped_filter.load(), skipped_known.load(),
          tolerated_hangs.load());
  for (const auto& [name, count] : known_hits) fprintf(stderr, "  known fault %s: %ld mutants\n", name.c_str(), count);
  if (faults.empty()) {
    fputs("vorn_fuzz: no faults\n", stderr);
    return 0;
  }
  fs::create_directories(opt.out, ec);
  std::sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) { return a.index < b.index; });
  std::vector<std::string> shown;
  for (const Fault& f : faults) {
    if (std::find(shown.begin(), shown.end(), f.minimal) != shown.end()) continue;
    shown.push_back(f.minimal);
    std::string signature = std::string(kOutcomeNames[int(f.result.outcome)]) + " in " + kModeNames[int(f.mode)] +
                            ": " + f.result.detail;
    std::string mode_name = kModeNames[int(f.mode)];
    std::replace(mode_name.begin(), mode_name.end(), ' ', '-');
    std::string base = (fs::path(opt.out) / ("mutant-" + std::to_string(f.index) + "-" + mode_name)).string();
    std::ofstream(base + ".lsp", std::ios::binary) << f.input;
    std::ofstream(base + ".min.lsp", std::ios::binary) << f.minimal;
    const char* how = f.mode == Mode::File ? "vorn FILE" : f.mode == Mode::Loop ? "vorn < FILE" : "fuzz_eval_host FILE";
    printf("FAULT %s\n  mutant %llu of seed %llu, from %s; reproduce: %s with %s.min.lsp\n"
           "  or: vorn_fuzz ... --seed %llu --index %llu\n--- minimal input:\n%s%s--- end\n",
           signature.c_str(), (unsigned long long)f.index, (unsigned long long)opt.seed,
           f.origin.c_str(), how, base.c_str(), (unsigned long long)opt.seed, (unsigned long long)f.index,
           f.minimal.c_str(), !f.minimal.empty() && f.minimal.back() == '\n' ? "" : "\n");
  }
  return 1;
}
