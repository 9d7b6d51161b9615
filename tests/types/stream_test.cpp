// Streams: string-stream buffers and counters, output strings, file streams on real
// files in a temporary directory, closing, positions, the standard streams on the
// process's descriptors, and the file table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/heap.h"
#include "reader/printer.h"
#include "../reader/reader_support.h"
#include "types/condition.h"
#include "types/intern.h"
#include "types/stream.h"

namespace vorn {
namespace {

class StreamTest : public InterpTest {
 protected:
  void SetUp() override {
    InterpTest::SetUp();
    char dir_template[] = "/tmp/vorn_stream_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    InterpTest::TearDown();
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void write_file(const std::string& p, const std::string& bytes) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::string file_contents(const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string s;
    int c;
    while ((c = std::getc(f)) != EOF) s += char(c);
    std::fclose(f);
    return s;
  }
  // Opens a file stream and keeps it in a slot; 0 when the open failed.
  uint32_t open(Roots& roots, const std::string& p, uint32_t flags) {
    StringObject* name = nullptr;
    EXPECT_EQ(intern_string(in, p.c_str(), &name), 0);
    uint32_t n = roots.add(string_value(name));
    Value s;
    if (open_file_stream(in, flags, roots.get(n), &s) != 0) return 0;
    return roots.add(s);
  }
  StreamBuffer* buffer(Value s) { return record_of<StringStream>(s)->buffer.get(); }

  std::string dir_;
};

TEST_F(StreamTest, StringBufferGrowsByWholeSteps) {
  Roots roots(in);
  uint32_t s = output_stream(in, roots);
  for (uint32_t i = 0; i < STREAM_BUFFER_STEP; ++i) ASSERT_EQ(stream_write_char(in, roots.get(s), 'x'), 0);
  EXPECT_EQ(buffer(roots.get(s))->capacity, 8192u);
  ASSERT_EQ(stream_write_char(in, roots.get(s), 'y'), 0);
  EXPECT_EQ(buffer(roots.get(s))->capacity, 16384u);
  EXPECT_EQ(buffer(roots.get(s))->length, 8193u);
  // An input stream's text of n bytes gets the smallest multiple of the step.
  std::string text(20000, 'z');
  uint32_t t = input_stream(in, roots, text);
  EXPECT_EQ(buffer(roots.get(t))->capacity, 24576u);
  EXPECT_EQ(buffer(roots.get(t))->length, 20000u);
}

// Written a byte at a time, a text of a megabyte is moved to a larger block only a
// handful of times (each at least doubling), and arrives whole.
TEST_F(StreamTest, StringBufferGrowsGeometrically) {
  Roots roots(in);
  uint32_t s = output_stream(in, roots);
  constexpr uint32_t kBytes = 1 << 20;
  uint32_t growths = 0, capacity = 0;
  for (uint32_t i = 0; i < kBytes; ++i) {
    ASSERT_EQ(stream_write_char(in, roots.get(s), uint8_t('a' + i % 26)), 0);
    uint32_t now = buffer(roots.get(s))->capacity;
    if (now != capacity) {
      if (capacity >= STREAM_BUFFER_STEP) EXPECT_GE(now, 2 * capacity);
      capacity = now;
      ++growths;
    }
  }
  EXPECT_LE(growths, 9u);
  const char* text = buffer(roots.get(s))->text;
  ASSERT_EQ(buffer(roots.get(s))->length, kBytes);
  for (uint32_t i = 0; i < kBytes; i += 4099) ASSERT_EQ(text[i], char('a' + i % 26)) << i;
}

// Text of string streams lives outside the heap: streams dropped after writing much of
// it call for collections (which give the text back), though they take few heap
// words, and large texts are not kept in the buffer pool.
TEST_F(StreamTest, ThrowawayStreamTextCallsForCollections) {
  vm()->gc_stress = false;
  uint32_t before = vm()->collections;
  for (int round = 0; round < 200; ++round) {
    Roots roots(in);
    uint32_t s = output_stream(in, roots);
    for (uint32_t i = 0; i < 100000; ++i) ASSERT_EQ(stream_write_char(in, roots.get(s), 'q'), 0);
  }
  // 20 MB of text against a heap of under a megabyte.
  EXPECT_GE(vm()->collections - before, 5u);
  for (StreamBuffer* b = in->heap->buffer_pool; b; b = b->next) EXPECT_LE(b->capacity, STREAM_POOL_KEEP_BYTES);
}

TEST_F(StreamTest, CountersFollowReadsAndWrites) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "a\nbc");
  uint8_t c;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(stream_column(roots.get(s)), 2u);
  EXPECT_EQ(stream_line(roots.get(s)), 1u);
  uint32_t p = input_stream(in, roots, "xy");
  ASSERT_EQ(stream_peek_char(in, roots.get(p), &c), 0);
  ASSERT_EQ(stream_peek_char(in, roots.get(p), &c), 0);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(stream_column(roots.get(p)), 0u);
  uint32_t o = output_stream(in, roots);
  ASSERT_EQ(write_text(in, roots.get(o), "ab\ncde\n\nf"), 0);
  EXPECT_EQ(stream_column(roots.get(o)), 1u);
  EXPECT_EQ(stream_line(roots.get(o)), 3u);
  EXPECT_EQ(stream_column(make_integer(4)), 0u);
}

TEST_F(StreamTest, EndOfDataAndDirection) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "");
  uint8_t c;
  EXPECT_NE(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(pending_error(in), "end-of-stream");
  EXPECT_TRUE(value_same(record_of<Condition>(in->exit_state)->slot_a, roots.get(s)));
  exit_clear(in);
  in->eos_quiet = 1;
  EXPECT_NE(stream_peek_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(pending_error(in), "<quiet end>");
  exit_clear(in);
  in->eos_quiet = 0;
  EXPECT_TRUE(stream_at_end(in, roots.get(s)));
  uint32_t o = output_stream(in, roots);
  EXPECT_NE(stream_read_char(in, roots.get(o), &c), 0);
  EXPECT_EQ(pending_error(in), "not-an-input-stream");
  exit_clear(in);
  EXPECT_NE(stream_write_char(in, roots.get(s), 'x'), 0);
  EXPECT_EQ(pending_error(in), "not-an-output-stream");
  exit_clear(in);
  EXPECT_NE(get_output_stream_string(in, roots.get(s), nullptr), 0);
  EXPECT_EQ(pending_error(in), "not-an-output-stream");
  exit_clear(in);
}

TEST_F(StreamTest, OutputStringEmptiesTheStreamAndIsShared) {
  Roots roots(in);
  uint32_t a = output_stream(in, roots);
  uint32_t b = output_stream(in, roots);
  ASSERT_EQ(write_text(in, roots.get(a), "hello"), 0);
  ASSERT_EQ(write_text(in, roots.get(b), "hello"), 0);
  Value first, again, other;
  ASSERT_EQ(get_output_stream_string(in, roots.get(a), &first), 0);
  uint32_t fs = roots.add(first);
  EXPECT_EQ(string_text(roots.get(fs)), "hello");
  ASSERT_EQ(get_output_stream_string(in, roots.get(a), &again), 0);
  EXPECT_EQ(string_text(again), "");
  ASSERT_EQ(get_output_stream_string(in, roots.get(b), &other), 0);
  EXPECT_TRUE(value_same(roots.get(fs), other));
  EXPECT_TRUE(block_is_immutable(record_of<void>(other)));
  EXPECT_EQ(stream_column(roots.get(a)), 0u);
}

// The text was interned up to its first NUL: (format o "a~Cb" nul-char) gave "a".
TEST_F(StreamTest, OutputStringKeepsNulBytes) {
  Roots roots(in);
  uint32_t s = output_stream(in, roots);
  for (char c : std::string("a\0b", 3)) ASSERT_EQ(stream_write_char(in, roots.get(s), uint8_t(c)), 0);
  Value text;
  ASSERT_EQ(get_output_stream_string(in, roots.get(s), &text), 0);
  EXPECT_EQ(string_text(text), std::string("a\0b", 3));
  EXPECT_EQ(record_of<StringObject>(text)->header & STRING_INTERNED, 0u);
  EXPECT_TRUE(block_is_immutable(record_of<void>(text)));
}

TEST_F(StreamTest, ResetAndClear) {
  Roots roots(in);
  uint32_t s = input_stream(in, roots, "abc");
  uint8_t c;
  ASSERT_EQ(stream_read_char(in, roots.get(s), &c), 0);
  ASSERT_EQ(string_stream_reset_text(in, record_of<StringStream>(roots.get(s)), "xy", 2), 0);
  ASSERT_EQ(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(stream_column(roots.get(s)), 1u);
  string_stream_clear(record_of<StringStream>(roots.get(s)));
  EXPECT_TRUE(stream_at_end(in, roots.get(s)));
  EXPECT_EQ(stream_column(roots.get(s)), 0u);
}

TEST_F(StreamTest, FilesWrittenAndReadBack) {
  Roots roots(in);
  std::string p = path("data.txt");
  uint32_t out = open(roots, p, STREAM_OUTPUT);
  ASSERT_NE(out, 0u);
  ASSERT_EQ(write_text(in, roots.get(out), "line one\n"), 0);
  ASSERT_EQ(stream_write_char(in, roots.get(out), 255), 0);
  ASSERT_EQ(stream_write_char(in, roots.get(out), 'z'), 0);
  EXPECT_EQ(stream_column(roots.get(out)), 2u);
  EXPECT_EQ(stream_line(roots.get(out)), 1u);
  ASSERT_EQ(stream_close(in, roots.get(out)), 0);
  EXPECT_EQ(file_contents(p), "line one\n\xFFz");
  uint32_t s = open(roots, p, STREAM_INPUT);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(stream_flags(roots.get(s)), STREAM_INPUT);
  Value line;
  ASSERT_EQ(read_line(in, roots.get(s), &line), 0);
  EXPECT_EQ(string_text(line), "line one");
  uint8_t c;
  ASSERT_EQ(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, 255);
  ASSERT_EQ(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, 'z');
  EXPECT_NE(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(pending_error(in), "end-of-stream");
  exit_clear(in);
  EXPECT_TRUE(stream_at_end(in, roots.get(s)));
  ASSERT_EQ(stream_set_file_position(in, roots.get(s), 0), 0);
  ASSERT_EQ(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, 'l');
  int32_t position = -1;
  ASSERT_EQ(stream_file_position(in, roots.get(s), &position), 0);
  EXPECT_EQ(position, 1);
  ASSERT_EQ(stream_close(in, roots.get(s)), 0);
}

TEST_F(StreamTest, IoFileEmptiesAndSwitchesDirection) {
  Roots roots(in);
  std::string p = path("io.txt");
  write_file(p, "old contents");
  uint32_t s = open(roots, p, STREAM_INPUT | STREAM_OUTPUT);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(file_contents(p), "");
  ASSERT_EQ(write_text(in, roots.get(s), "(1 2)"), 0);
  ASSERT_EQ(stream_set_file_position(in, roots.get(s), 1), 0);
  Value v;
  ASSERT_EQ(read_datum(in, roots.get(s), &v), 0);
  EXPECT_EQ(v.tag, TAG_INTEGER);
  // Writing right after reading, and reading right after writing, on one handle.
  ASSERT_EQ(write_text(in, roots.get(s), "9)"), 0);
  uint8_t c;
  ASSERT_EQ(stream_read_char(in, roots.get(s), &c), 0);
  EXPECT_EQ(c, ')');
  EXPECT_NE(stream_read_char(in, roots.get(s), &c), 0);
  exit_clear(in);
  ASSERT_EQ(stream_close(in, roots.get(s)), 0);
  EXPECT_EQ(file_contents(p), "(19))");
}

TEST_F(StreamTest, OpenFailures) {
  Roots roots(in);
  EXPECT_EQ(open(roots, path("x"), 0), 0u);
  EXPECT_EQ(pending_error(in), "cannot-open-file");
  exit_clear(in);
  // The condition names the file and gives the system's reason; a directory is refused
  // in every direction, also for reading, where the system would open it.
  std::string missing = path("missing/file");
  struct Case {
    std::string name;
    uint32_t flags;
    const char* reason;
  } cases[] = {{missing, STREAM_INPUT, "No such file or directory"},
               {dir_, STREAM_INPUT, "Is a directory"},
               {dir_, STREAM_OUTPUT, "Is a directory"},
               {dir_, STREAM_INPUT | STREAM_OUTPUT, "Is a directory"}};
  for (const Case& k : cases) {
    EXPECT_EQ(open(roots, k.name, k.flags), 0u) << k.name;
    EXPECT_EQ(pending_error(in), "cannot-open-file");
    ASSERT_EQ(in->exit_state.tag, TAG_CONDITION);
    const Condition* c = record_of<Condition>(in->exit_state);
    EXPECT_NE(c->header & CONDITION_FILE_REASON, 0u);
    ASSERT_EQ(c->slot_a.tag, TAG_STRING);
    EXPECT_EQ(std::string(string_bytes(record_of<StringObject>(c->slot_a))), k.name);
    ASSERT_EQ(c->slot_b.tag, TAG_STRING);
    EXPECT_STREQ(string_bytes(record_of<StringObject>(c->slot_b)), k.reason);
    std::string printed = Printed(in->exit_state);
    EXPECT_NE(printed.find(" file " + k.name + " reason " + k.reason + ")"), std::string::npos) << printed;
    exit_clear(in);
  }
  Value v;
  EXPECT_NE(open_file_stream(in, STREAM_INPUT, make_integer(3), &v), 0);
  EXPECT_EQ(pending_error(in), "system-error");
  exit_clear(in);
}

// Closing twice must release the handle once; the second close does nothing.
TEST_F(StreamTest, CloseTwiceIsHarmless) {
  Roots roots(in);
  uint32_t s = open(roots, path("c.txt"), STREAM_OUTPUT);
  ASSERT_NE(s, 0u);
  ASSERT_EQ(stream_close(in, roots.get(s)), 0);
  EXPECT_EQ(record_of<FileStream>(roots.get(s))->handle.get(), nullptr);
  EXPECT_NE(stream_flags(roots.get(s)) & STREAM_CLOSED, 0u);
  EXPECT_EQ(stream_close(in, roots.get(s)), 0);
  EXPECT_FALSE(exit_pending(in));
  // Closed streams refuse transfers instead of touching a released handle.
  EXPECT_NE(stream_write_char(in, roots.get(s), 'x'), 0);
  EXPECT_EQ(pending_error(in), "stream-is-closed");
  exit_clear(in);
  EXPECT_EQ(stream_next_byte(in, roots.get(s), true), -1);
  uint32_t str = output_stream(in, roots);
  ASSERT_EQ(stream_close(in, roots.get(str)), 0);
  ASSERT_EQ(stream_close(in, roots.get(str)), 0);
  EXPECT_NE(stream_flags(roots.get(str)) & STREAM_CLOSED, 0u);
  // Unreachable streams are reclaimed without trouble.
  ASSERT_EQ(gc_collect(vm(), in), 0);
}

// Captures what is written to a descriptor while `write` runs.
template <class Write>
std::string capture_descriptor(int fd, const std::string& file, Write write) {
  fflush(nullptr);
  int saved = dup(fd);
  int target = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(target, fd);
  close(target);
  write();
  fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  FILE* f = std::fopen(file.c_str(), "rb");
  std::string s;
  int c;
  while (f && (c = std::getc(f)) != EOF) s += char(c);
  if (f) std::fclose(f);
  return s;
}

TEST_F(StreamTest, StandardStreamsWriteToDescriptorsOneAndTwo) {
  Value out = vm()->standard_output;
  Value err = vm()->error_output;
  Value input = vm()->standard_input;
  ASSERT_EQ(out.tag, TAG_FILE_STREAM);
  EXPECT_EQ(record_of<FileStream>(out)->handle.get(), stdout);
  EXPECT_EQ(record_of<FileStream>(err)->handle.get(), stderr);
  EXPECT_EQ(record_of<FileStream>(input)->handle.get(), stdin);
  EXPECT_EQ(stream_flags(out), STREAM_OUTPUT);
  EXPECT_EQ(stream_flags(err), STREAM_OUTPUT);
  EXPECT_EQ(stream_flags(input), STREAM_INPUT);
  EXPECT_EQ(string_text(string_value(record_of<FileStream>(out)->name)), "standard-output");
  EXPECT_EQ(string_text(string_value(record_of<FileStream>(err)->name)), "error-output");
  EXPECT_EQ(string_text(string_value(record_of<FileStream>(input)->name)), "standard-input");
  std::string one = capture_descriptor(1, path("fd1"), [&] {
    EXPECT_EQ(print_object_locked(in, out, make_integer(12345)), 0);
    EXPECT_EQ(write_fresh_line(in, out), 0);
    EXPECT_EQ(stream_flush(in, out), 0);
  });
  EXPECT_EQ(one, "12345\n");
  std::string two = capture_descriptor(2, path("fd2"), [&] {
    EXPECT_EQ(write_text(in, err, "to error"), 0);
    EXPECT_EQ(stream_flush(in, err), 0);
  });
  EXPECT_EQ(two, "to error");
}

// Closing the Lisp stream over a process handle flushes it but leaves the handle, which
// belongs to the host, open.
TEST_F(StreamTest, ClosingAStandardStreamKeepsTheProcessHandle) {
  Roots roots(in);
  StringObject* name = nullptr;
  ASSERT_EQ(intern_string(in, "copy-of-output", &name), 0);
  Value s;
  ASSERT_EQ(wrap_file_handle(in, STREAM_OUTPUT, name, stdout, &s), 0);
  uint32_t slot = roots.add(s);
  std::string text = capture_descriptor(1, path("fd1"), [&] {
    EXPECT_EQ(write_text(in, roots.get(slot), "before"), 0);
    EXPECT_EQ(stream_close(in, roots.get(slot)), 0);
    EXPECT_GE(std::fputs(" after", stdout), 0);
  });
  EXPECT_EQ(text, "before after");
}

// Buckets were computed with signed division: the C stream addresses of Linux i386 lie
// above 0x80000000 and gave negative bucket indices.
TEST_F(StreamTest, FileTableBucketsAreUnsigned) {
  EXPECT_EQ(file_table_bucket(0xF0001234u, FILE_TABLE_SIZE), uint32_t((0xF0001234ull / 13) % 256));
  EXPECT_LT(file_table_bucket(0xFFFFFFFFu, FILE_TABLE_SIZE), FILE_TABLE_SIZE);
  for (FILE* standard : {stdin, stdout, stderr}) EXPECT_EQ(file_table_find(in, standard).tag, TAG_FILE_STREAM);
  EXPECT_TRUE(value_same(file_table_find(in, stdout), vm()->standard_output));
  // A stream over a handle at a high address goes in and out of the table.
  Roots roots(in);
  StringObject* name = nullptr;
  ASSERT_EQ(intern_string(in, "high", &name), 0);
  FILE* high = reinterpret_cast<FILE*>(uintptr_t(0xF0001234u));
  Value s;
  ASSERT_EQ(wrap_file_handle(in, STREAM_INPUT, name, high, &s), 0);
  uint32_t slot = roots.add(s);
  ASSERT_EQ(file_table_add(in, roots.get(slot)), 0);
  EXPECT_TRUE(value_same(file_table_find(in, high), roots.get(slot)));
  file_table_remove(in, roots.get(slot));
  EXPECT_EQ(file_table_find(in, high).tag, TAG_UNBOUND);
  // Never closed for real: the handle is not a C stream.
  *record_of<BlockHeader>(roots.get(slot)) |= STREAM_CLOSED;
  record_of<FileStream>(roots.get(slot))->handle.set(nullptr);
  EXPECT_TRUE(value_same(file_table_find(in, stdout), vm()->standard_output));
}

TEST_F(StreamTest, LocksAreReentrantAndReleased) {
  Roots roots(in);
  uint32_t s = output_stream(in, roots);
  EXPECT_FALSE(stream_is_locked(roots.get(s)));
  {
    StreamLock outer(in, roots.get(s));
    EXPECT_TRUE(stream_is_locked(roots.get(s)));
    {
      StreamLock inner(in, roots.get(s));
      EXPECT_TRUE(stream_is_locked(roots.get(s)));
    }
    EXPECT_TRUE(stream_is_locked(roots.get(s)));
    // The printer and format take the lock again inside: re-entrant for one owner.
    EXPECT_EQ(print_object_locked(in, roots.get(s), make_integer(1)), 0);
  }
  EXPECT_FALSE(stream_is_locked(roots.get(s)));
}

}  // namespace
}  // namespace vorn
