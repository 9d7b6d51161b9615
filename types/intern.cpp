// The string and symbol intern tables: hashed chains that grow with their contents.
// Entries are weak: the collector unlinks the unmarked ones after marking.
#include "types/intern.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "types/cons.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

namespace {

bool live(const VmGlobals* vm, const void* block) {
  return (*static_cast<const BlockHeader*>(block) & HDR_MARK) == live_mark_bit(vm);
}

uint32_t string_hash(const StringObject* s) { return text_hash(string_bytes(s), string_length(s)); }

// A symbol's bucket comes from the identity of its first component, an interned string.
uint32_t symbol_hash(const StringObject* first) { return mix_word(address_of(first)); }

// Doubles a table whose entries outnumber its buckets, relinking every entry; under the
// table's lock. When the larger array cannot be had the table keeps its size: lookups
// get slower, never wrong.
template <class Entry, class Link, class Hash>
void grow_table(HeapRef<Entry>*& table, uint32_t& size, uint32_t count, Link link, Hash hash) {
  if (count <= size || size >= (1u << 30)) return;
  uint32_t grown_size = size * 2;
  auto grown = static_cast<HeapRef<Entry>*>(std::calloc(grown_size, sizeof(HeapRef<Entry>)));
  if (grown == nullptr) return;
  for (uint32_t i = 0; i < size; ++i) {
    for (Entry* e = table[i]; e;) {
      Entry* next = link(e);
      uint32_t bucket = hash_bucket(hash(e), grown_size);
      link(e) = grown[bucket];
      grown[bucket] = e;
      e = next;
    }
  }
  std::free(table);
  table = grown;
  size = grown_size;
}

void grow_string_table(VmGlobals* vm) {
  grow_table(vm->string_table, vm->string_table_size, vm->string_count,
             [](StringObject* s) -> HeapRef<StringObject>& { return s->chain; }, string_hash);
}

void grow_symbol_table(VmGlobals* vm) {
  uint32_t old_size = vm->symbol_table_size;
  grow_table(vm->symbol_table, vm->symbol_table_size, vm->symbol_count,
             [](Symbol* s) -> HeapRef<Symbol>& { return s->next; },
             [](Symbol* s) { return symbol_hash(symbol_components(s)[0]); });
  if (vm->symbol_table_size == old_size) return;
  for (uint32_t i = 0; i < vm->symbol_table_size; ++i)
    for (Symbol* s = vm->symbol_table[i]; s; s = s->next) s->bucket = i;
}

}  // namespace

void intern_drop_unmarked(Interp* collector, VmGlobals* vm) {
  {
    SpinGuard guard(vm->string_lock, collector);
    for (uint32_t i = 0; i < vm->string_table_size; ++i) {
      for (HeapRef<StringObject>* link = &vm->string_table[i]; *link;) {
        StringObject* s = *link;
        if (live(vm, s)) {
          link = &s->chain;
          continue;
        }
        *link = s->chain;
        s->chain = nullptr;
        s->header &= ~STRING_INTERNED;
        --vm->string_count;
      }
    }
  }
  SpinGuard guard(vm->symbol_lock, collector);
  for (uint32_t i = 0; i < vm->symbol_table_size; ++i) {
    for (HeapRef<Symbol>* link = &vm->symbol_table[i]; *link;) {
      Symbol* s = *link;
      if (live(vm, s)) {
        link = &s->next;
        continue;
      }
      *link = s->next;
      s->next = nullptr;
      s->bucket = 0xFFFFFFFFu;
      --vm->symbol_count;
    }
  }
}

namespace {
[[maybe_unused]] const bool sweeper_registered = (register_weak_table_sweeper(intern_drop_unmarked), true);
}  // namespace

// ---- interning ------------------------------------------------------------------------

namespace {

// Equal-length texts. Entries of a bucket that share the length mostly differ within
// the first bytes, where a library call would cost more than the comparison itself.
inline bool same_bytes(const char* a, const char* b, uint32_t n) {
  if (n > 16) return a[0] == b[0] && std::memcmp(a, b, n) == 0;
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first four bytes of a text of at least three bytes (its NUL included).
inline uint32_t first_word(const char* text) {
  uint32_t w;
  std::memcpy(&w, text, 4);
  return w;
}

// Walks the string bucket under the string lock. Every entry is live: the collector
// unlinks the unmarked ones before the mutators run again. An entry's bytes are word-aligned and its block holds at least four of them, so its first
// word can be compared before any byte.
StringObject* string_bucket_find(Interp* in, uint32_t bucket, const char* text, uint32_t length) {
  const bool by_word = length >= 3;
  const uint32_t head = by_word ? first_word(text) : 0;
  for (StringObject* s = in->vm->string_table[bucket]; s; s = s->chain) {
    if (s->length_plus_one != length + 1) continue;
    if (by_word && first_word(string_bytes(s)) != head) continue;
    if (same_bytes(string_bytes(s), text, length)) return s;
  }
  return nullptr;
}

// A symbol-table entry with these components (keyword flag and count equal, the same
// string records in the same order). Generated symbols are never found: their bucket
// is chosen by their number and may coincide with a name's bucket.
Symbol* symbol_bucket_find(Interp* in, uint32_t bucket, uint32_t flags, StringObject* const* parts,
                           uint32_t n) {
  for (Symbol* s = in->vm->symbol_table[bucket]; s; s = s->next) {
    if ((s->header & (SYM_KEYWORD | SYM_GENERATED)) != flags || s->component_count != n) continue;
    HeapRef<StringObject>* mine = symbol_components(s);
    uint32_t i = 0;
    while (i < n && mine[i] == parts[i]) ++i;
    if (i == n) return s;
  }
  return nullptr;
}

// A new immutable string record holding length bytes and a NUL; not yet interned.
StringObject* new_string_record(Interp* in, const char* text, uint32_t length) {
  void* block = alloc_record(in, TAG_STRING, sizeof(StringObject) + length + 1, HDR_IMMUTABLE);
  if (block == nullptr) return nullptr;
  StringObject* s = static_cast<StringObject*>(block);
  s->length_plus_one = length + 1;
  std::memcpy(string_bytes(s), text, length);
  string_bytes(s)[length] = 0;
  return s;
}

// A symbol not in any bucket: the sweep's unlinking skips a bucket index this large.
constexpr uint32_t NO_BUCKET = 0xFFFFFFFFu;

}  // namespace

int intern_string(Interp* in, const char* text, StringObject** out) {
  VmGlobals* vm = in->vm;
  uint32_t length = uint32_t(std::strlen(text));
  uint32_t hash = text_hash(text, length);
  {
    SpinGuard guard(vm->string_lock, in);
    if (StringObject* s = string_bucket_find(in, hash_bucket(hash, vm->string_table_size), text, length)) {
      *out = s;
      return 0;
    }
  }
  // The allocation may collect, so it runs with the lock released.
  StringObject* fresh = new_string_record(in, text, length);
  if (fresh == nullptr) return signal_error(in, ERR_CANNOT_CREATE_STRING);
  SpinGuard guard(vm->string_lock, in);
  // Another context may have interned the same text meanwhile: search again, so that
  // equal texts stay one record. The unused fresh string is garbage (never in a table).
  // The table may also have grown meanwhile, so the bucket is taken again.
  uint32_t bucket = hash_bucket(hash, vm->string_table_size);
  if (StringObject* s = string_bucket_find(in, bucket, text, length)) {
    *out = s;
    return 0;
  }
  fresh->header |= STRING_INTERNED;
  fresh->chain = vm->string_table[bucket];
  vm->string_table[bucket] = fresh;
  ++vm->string_count;
  grow_string_table(vm);
  *out = fresh;
  return 0;
}

StringObject* find_string(Interp* in, const char* text) {
  VmGlobals* vm = in->vm;
  SpinGuard guard(vm->string_lock, in);
  uint32_t length = uint32_t(std::strlen(text));
  return string_bucket_find(in, hash_bucket(text_hash(text, length), vm->string_table_size), text, length);
}

int intern_symbol(Interp* in, Value components, bool keyword, Symbol** out) {
  VmGlobals* vm = in->vm;
  // Validate: a proper, non-empty list of strings.
  uint32_t n = 0;
  Value rest = components;
  for (; rest.tag == TAG_CONS; rest = cdr(rest), ++n)
    if (car(rest).tag != TAG_STRING) return signal_error(in, ERR_SYSTEM_ERROR);
  if (n == 0 || rest.tag != TAG_NIL) return signal_error(in, ERR_SYSTEM_ERROR);

  uint32_t hash = symbol_hash(record_of<StringObject>(car(components)));
  uint32_t flags = keyword ? SYM_KEYWORD : 0;

  // The components as an array, for the bucket comparison.
  StringObject* small[8];
  StringObject** parts = n <= 8 ? small : static_cast<StringObject**>(std::malloc(sizeof(StringObject*) * n));
  if (parts == nullptr) return signal_error(in, ERR_CANNOT_CREATE_SYMBOL);
  struct Release {
    StringObject** p;
    StringObject** s;
    ~Release() {
      if (p != s) std::free(p);
    }
  } release{parts, small};
  auto fill_parts = [&](Value list) {
    for (uint32_t i = 0; i < n; ++i, list = cdr(list)) parts[i] = record_of<StringObject>(car(list));
  };
  fill_parts(components);
  {
    SpinGuard guard(vm->symbol_lock, in);
    if (Symbol* s = symbol_bucket_find(in, hash_bucket(hash, vm->symbol_table_size), flags, parts, n)) {
      *out = s;
      return 0;
    }
  }

  // Allocate with the lock released; the component list is kept on the value stack.
  uint32_t depth = stack_depth(in);
  if (stack_push(in, components)) return -1;
  void* block = alloc_record(in, TAG_SYMBOL, sizeof(Symbol) + 4 * n, flags);
  components = *stack_slot(in, depth + 1);
  stack_set_depth(in, depth);
  if (block == nullptr) return signal_error(in, ERR_CANNOT_CREATE_SYMBOL);
  Symbol* fresh = static_cast<Symbol*>(block);
  fresh->component_count = n;
  fresh->bucket = NO_BUCKET;
  fill_parts(components);
  for (uint32_t i = 0; i < n; ++i) symbol_components(fresh)[i] = parts[i];

  SpinGuard guard(vm->symbol_lock, in);
  // Search again under the lock: another context may have made the same symbol, or
  // grown the table.
  uint32_t bucket = hash_bucket(hash, vm->symbol_table_size);
  if (Symbol* s = symbol_bucket_find(in, bucket, flags, parts, n)) {
    *out = s;
    return 0;
  }
  fresh->next = vm->symbol_table[bucket];
  fresh->bucket = bucket;
  vm->symbol_table[bucket] = fresh;
  ++vm->symbol_count;
  grow_symbol_table(vm);
  *out = fresh;
  return 0;
}

int intern_symbol_text(Interp* in, const char* text, bool keyword, Symbol** out) {
  StringObject* name;
  if (intern_string(in, text, &name)) return -1;
  Value list;
  if (make_cons(in, string_value(name), NIL_VALUE, &list)) return -1;
  return intern_symbol(in, list, keyword, out);
}

int make_gensym(Interp* in, Symbol** out) {
  VmGlobals* vm = in->vm;
  // Unsigned throughout: past 2^31 the name stays positive and the bucket in range.
  uint32_t number = __atomic_add_fetch(&vm->gensym_counter, 1u, __ATOMIC_RELAXED);
  char text[16];
  std::snprintf(text, sizeof text, "#g%u", number);
  StringObject* name;
  if (intern_string(in, text, &name)) return -1;
  uint32_t depth = stack_depth(in);
  if (stack_push(in, string_value(name))) return -1;
  void* block = alloc_record(in, TAG_SYMBOL, sizeof(Symbol) + 4, SYM_GENERATED);
  name = record_of<StringObject>(*stack_slot(in, depth + 1));
  stack_set_depth(in, depth);
  if (block == nullptr) return signal_error(in, ERR_CANNOT_CREATE_SYMBOL);
  Symbol* s = static_cast<Symbol*>(block);
  s->component_count = 1;
  symbol_components(s)[0] = name;
  // In the bucket its name would take: lookups pass over it, as they never match a
  // generated symbol.
  SpinGuard guard(vm->symbol_lock, in);
  uint32_t bucket = hash_bucket(symbol_hash(name), vm->symbol_table_size);
  s->next = vm->symbol_table[bucket];
  s->bucket = bucket;
  vm->symbol_table[bucket] = s;
  ++vm->symbol_count;
  grow_symbol_table(vm);
  *out = s;
  return 0;
}

}  // namespace vorn
