// A fuzz harness for the reader: random bytes, mutated snippets of real syntax and
// deeply nested input go through read_datum, which must always give a datum or one of
// the reader's conditions, and leave the value stack, the nesting count and the stream
// lock as they were. Data that is read are printed with escapes; when the input is
// plain text the printed form must read back and print the same again.
//
// The suite runs a bounded number of cases with fixed seeds; a longer run:
//   VORN_FUZZ_ITERATIONS=200000 build/release/vorn_unit_tests --gtest_filter='ReaderFuzz*'
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reader/nesting.h"
#include "reader_support.h"

namespace vorn {
namespace {

// xorshift64*: the same sequence on every platform and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed ? seed : 1) {}
  uint32_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return uint32_t((state_ * 0x2545F4914F6CDD1Dull) >> 32);
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

// Snippets of real syntax that mutations start from.
const char* const corpus[] = {
    "(defun sq (x) (* x x))",
    "(a . b)",
    "#(1 2 #(3))",
    "#2a((1 2) (3 4))",
    "#1a(x y)",
    "#0a5",
    "`(a ,b ,@(c d))",
    "'(quote x)",
    "#'car",
    "\"str\\\"ing\\\\\"",
    "|Bar\\|red|",
    "pkg:sub:name",
    ":key &rest",
    "#\\space #\\Newline #\\a",
    "#b1010 #o777 #x-FF #XaB",
    "1.5e-3 -2147483648 2147483648 1e99 3.14159265358979323846",
    "1+ 1- + - +1 -1",
    "#| nested #| comment |# |# 1",
    "#! line comment\n2",
    "; comment\n3",
    "(1 (2 (3 (4 . 5))))",
    "nil () |nil|",
    "#||# #|||# #|#||#|# 7",
    "(\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\" \xCE\xB1\xCE\xB2 caf\xC3\xA9 |\xF0\x9F\x98\x80|)",
    "; \xE3\x81\x93\n#| \xE6\x9C\xAC|# \xE3\x81 \"\xE3\"",
    "p.91 a.b.c x. +re+ -x -> +- -a.b :k.w",
};

// Bytes that mean something to the reader, weighted over random ones.
const char syntax_bytes[] = "()()'`,,@#|\\\";:&..+-0123456789eEaAbBxXoOnNsS !$%*/<=>?[]^_{}~ \n\t\r";

std::string random_text(Random& rng) {
  std::string s;
  uint32_t n = rng.below(60);
  for (uint32_t i = 0; i < n; ++i) {
    if (rng.chance(90)) s += syntax_bytes[rng.below(sizeof syntax_bytes - 1)];
    else s += char(rng.below(256));
  }
  return s;
}

std::string mutated_text(Random& rng) {
  std::string s = corpus[rng.below(sizeof corpus / sizeof corpus[0])];
  if (rng.chance(30)) s += " " + std::string(corpus[rng.below(sizeof corpus / sizeof corpus[0])]);
  uint32_t edits = 1 + rng.below(4);
  for (uint32_t e = 0; e < edits && !s.empty(); ++e) {
    uint32_t at = rng.below(uint32_t(s.size()));
    switch (rng.below(6)) {
      case 0:
        s.erase(at, 1 + rng.below(3));
        break;
      case 1:
        s.insert(s.begin() + at, syntax_bytes[rng.below(sizeof syntax_bytes - 1)]);
        break;
      case 2:
        s[at] = syntax_bytes[rng.below(sizeof syntax_bytes - 1)];
        break;
      case 3:
        s.resize(at);  // truncated input
        break;
      case 4:
        s.insert(at, s.substr(rng.below(uint32_t(s.size())), 1 + rng.below(8)));
        break;
      default:
        s[at] = char(rng.below(256));
        break;
    }
  }
  return s;
}

// Nesting far beyond the limit (left open, so nothing is built), or moderate nesting
// that is closed again.
std::string nested_text(Random& rng) {
  const char* opens[] = {"(", "'", "#(", "`", ",", ",@", "#1a(", "#2a(", "#0a"};
  bool deep = rng.chance(50);
  uint32_t depth = deep ? NATIVE_NESTING_LIMIT + rng.below(3 * NATIVE_NESTING_LIMIT) : rng.below(200);
  std::string s;
  std::string closers;
  for (uint32_t i = 0; i < depth; ++i) {
    const char* open = opens[rng.below(sizeof opens / sizeof opens[0])];
    s += open;
    if (std::string(open).back() == '(') closers += ')';
  }
  s += "x";
  if (!deep || rng.chance(10)) s += std::string(closers.rbegin(), closers.rend());
  return s;
}

bool allowed_failure(const std::string& error) {
  // Never system-error (an internal fault) nor an array maker's error: bad input is a
  // parse error.
  return error.rfind("parse-error : ", 0) == 0 || error == "end-of-stream" || error == "<quiet end>" ||
         error == "stack-overflow";
}

// Text without NUL bytes: anything else, multi-byte characters, stray and cut-short
// sequences included, prints in a form that reads back.
bool plain_text(const std::string& s) {
  for (unsigned char c : s)
    if (c == 0) return false;
  return true;
}

class ReaderFuzz : public InterpTest {
 protected:
  // Reads every datum of the text; returns the printed data, one per line.
  void check(const std::string& text, bool quiet, std::string* printed) {
    Roots roots(in);
    uint32_t s = input_stream(in, roots, text);
    in->eos_quiet = quiet ? 1 : 0;
    for (int count = 0; count < 64; ++count) {
      uint32_t depth = stack_depth(in);
      Value v = NIL_VALUE;
      int status = read_datum(in, roots.get(s), &v);
      ASSERT_EQ(stack_depth(in), depth) << text;
      ASSERT_EQ(in->native_depth, 0u) << text;
      ASSERT_FALSE(stream_is_locked(roots.get(s))) << text;
      if (status != 0) {
        std::string error = pending_error(in);
        ASSERT_TRUE(allowed_failure(error)) << error << " from " << text;
        if (error == "<quiet end>") {
          ASSERT_TRUE(quiet) << text;
        }
        exit_clear(in);
        if (error == "end-of-stream" || error == "<quiet end>" || error == "stack-overflow") break;
        continue;  // read on after a parse error, as the top level does
      }
      std::string p = print_text(in, v, true);
      ASSERT_EQ(p.rfind("<failed", 0), std::string::npos) << p << " from " << text;
      if (printed) *printed += p + "\n";
    }
    in->eos_quiet = 0;
  }

  // The printed form of plain text reads back and prints the same.
  void check_round_trip(const std::string& text) {
    std::string once;
    check(text, false, &once);
    if (HasFatalFailure() || !plain_text(text) || once.empty()) return;
    if (once.find("inf.0") != std::string::npos || once.find("nan.0") != std::string::npos) return;
    // A rank-0 array of a quasiquote cell has no read syntax ("`" ends the #0a token).
    if (once.find("#0a`") != std::string::npos || once.find("#0a,") != std::string::npos) return;
    std::string twice;
    check(once, false, &twice);
    EXPECT_EQ(twice, once) << "from " << text;
  }

  uint32_t iterations() const {
    const char* n = std::getenv("VORN_FUZZ_ITERATIONS");
    return n ? uint32_t(std::strtoul(n, nullptr, 10)) : 300;
  }
};

TEST_F(ReaderFuzz, RandomBytes) {
  Random rng(0x5EED0001);
  for (uint32_t i = 0; i < iterations() && !HasFatalFailure(); ++i) check_round_trip(random_text(rng));
}

TEST_F(ReaderFuzz, MutatedSyntax) {
  Random rng(0x5EED0002);
  for (uint32_t i = 0; i < iterations() && !HasFatalFailure(); ++i) {
    std::string text = mutated_text(rng);
    check_round_trip(text);
    if (!HasFatalFailure()) check(text, true, nullptr);
  }
}

TEST_F(ReaderFuzz, DeepNesting) {
  Random rng(0x5EED0003);
  uint32_t n = iterations() / 10 + 1;
  for (uint32_t i = 0; i < n && !HasFatalFailure(); ++i) check(nested_text(rng), rng.chance(50), nullptr);
}

TEST_F(ReaderFuzz, CorpusReadsCleanly) {
  for (const char* text : corpus) {
    std::string printed;
    check(text, false, &printed);
    EXPECT_FALSE(printed.empty()) << text;
    check_round_trip(text);
  }
}

}  // namespace
}  // namespace vorn
