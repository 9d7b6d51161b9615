// (apropos text): lists the names visible in the current package whose text holds the
// given text, each with what it names, sorted; and the same walk for the terminal's
// name completion. apropos is a native procedure of the library itself (a library
// function record with no library), so it takes no row of the primitive table.
#include "builtins/apropos.h"

#include <cstdlib>
#include <cstring>

#include "compiler/translate.h"
#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "ffi/library.h"
#include "host/embed.h"
#include "reader/printer.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/symbol.h"

namespace vorn {

namespace {

// What a name stands for, one bit each, in the order they are listed.
enum Meaning : uint32_t {
  NAMES_SPECIAL_OPERATOR = 1u << 0,
  NAMES_MACRO = 1u << 1,
  NAMES_GENERIC_FUNCTION = 1u << 2,
  NAMES_FUNCTION = 1u << 3,
  NAMES_VARIABLE = 1u << 4,
  NAMES_DYNAMIC_VARIABLE = 1u << 5,
  NAMES_CLASS = 1u << 6,
  NAMES_PACKAGE = 1u << 7,
};

constexpr const char* meaning_words[] = {"special operator", "macro", "generic function", "function",
                                         "variable", "dynamic variable", "class", "package"};

struct Entry {
  const char* name;  // the interned name's bytes: binds keep them reachable
  uint32_t meanings;
};

// A growable array outside the heap.
struct Entries {
  Entry* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  ~Entries() { std::free(items); }
  bool add(const char* name, uint32_t meanings) {
    for (uint32_t i = 0; i < count; ++i)
      if (items[i].name == name || std::strcmp(items[i].name, name) == 0) {
        items[i].meanings |= meanings;
        return true;
      }
    if (count == capacity) {
      uint32_t grown = capacity ? capacity * 2 : 64;
      auto* more = static_cast<Entry*>(std::realloc(items, grown * sizeof(Entry)));
      if (!more) return false;
      items = more;
      capacity = grown;
    }
    items[count++] = Entry{name, meanings};
    return true;
  }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool starts_with(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (lower(*text) != lower(*prefix)) return false;
  return true;
}

bool contains(const char* text, const char* part) {
  if (!*part) return true;
  for (; *text; ++text)
    if (starts_with(text, part)) return true;
  return false;
}

// A bind answers for p in namespace ns when it is bound there and public, or p's own.
bool answers(const Bind* b, int ns, const Package* p) {
  return b->values[ns].tag != TAG_UNBOUND && (bind_is_public(b, ns) || b->home == p);
}

uint32_t meanings_of(const Bind* b, const Package* p) {
  uint32_t m = 0;
  if (answers(b, NS_FUNCTION, p)) {
    Value f = b->values[NS_FUNCTION];
    if (f.tag == TAG_SPECIAL_OPERATOR || f.tag == TAG_DEFINING_OPERATOR) m |= NAMES_SPECIAL_OPERATOR;
    else if (is_macro(f)) m |= NAMES_MACRO;
    else if (f.tag == TAG_GENERIC_FUNCTION) m |= NAMES_GENERIC_FUNCTION;
    else m |= NAMES_FUNCTION;
  }
  if (answers(b, NS_VARIABLE, p)) m |= NAMES_VARIABLE;
  // Dynamic variables live in the package's own binds, public or not.
  if (b->home == p && b->values[NS_DYNAMIC].tag != TAG_UNBOUND) m |= NAMES_DYNAMIC_VARIABLE;
  if (answers(b, NS_CLASS, p)) m |= NAMES_CLASS;
  if (answers(b, NS_PACKAGE, p)) m |= NAMES_PACKAGE;
  return m;
}

// Every name visible in p that matches, merged by name. False when memory is lacking.
template <class Match>
bool collect(Package* p, Match match, Entries& out) {
  auto walk = [&](const Package* q) {
    for (Bind* head : q->binds)
      for (Bind* b = head; b; b = b->next) {
        if (b->name == nullptr) continue;
        const char* name = string_bytes(b->name);
        if (!match(name)) continue;
        uint32_t m = meanings_of(b, p);
        if (m != 0 && !out.add(name, m)) return false;
      }
    return true;
  };
  if (!walk(p)) return false;
  for (ConsCell* c = p->use_list; c; c = cons_of(cons_cdr(c))) {
    Value used = cons_car(c);
    if (used.tag == TAG_PACKAGE && !walk(record_of<Package>(used))) return false;
  }
  if (out.count > 1)
    std::qsort(out.items, out.count, sizeof(Entry), [](const void* a, const void* b) {
      return std::strcmp(static_cast<const Entry*>(a)->name, static_cast<const Entry*>(b)->name);
    });
  return true;
}

// One line: "NAME (what, what)".
[[nodiscard]] int write_entry(Interp* in, Value stream, const Entry& e) {
  if (write_text(in, stream, e.name) != 0 || write_text(in, stream, " (") != 0) return -1;
  bool first = true;
  for (uint32_t i = 0; i < std::size(meaning_words); ++i) {
    if (!(e.meanings & (1u << i))) continue;
    if (!first && write_text(in, stream, ", ") != 0) return -1;
    if (write_text(in, stream, meaning_words[i]) != 0) return -1;
    first = false;
  }
  return write_text(in, stream, ")\n");
}

// The native procedure behind system:apropos; the call's converter has checked that
// text is a string. Errors stay pending for the caller.
extern "C" void apropos_procedure(VniEnv* env, const char* text) {
  Interp* in = env_interp(env);
  Entries entries;
  if (!collect(lookup_package(in), [text](const char* name) { return contains(name, text); }, entries)) {
    (void)signal_error(in, ERR_STORAGE_EXHAUSTED);
    return;
  }
  Value output = current_output_stream(in);
  if (!value_is_stream(output)) return;
  StreamLock lock(in, output);
  for (uint32_t i = 0; i < entries.count; ++i)
    if (write_entry(in, output, entries.items[i]) != 0) return;
}

}  // namespace

char** visible_names_with_prefix(Package* p, const char* prefix) {
  Entries entries;
  if (!collect(p, [prefix](const char* name) { return starts_with(name, prefix); }, entries)) return nullptr;
  auto** names = static_cast<char**>(std::calloc(entries.count + 1, sizeof(char*)));
  if (!names) return nullptr;
  for (uint32_t i = 0; i < entries.count; ++i) {
    names[i] = strdup(entries.items[i].name);
    if (!names[i]) {
      for (uint32_t j = 0; j < i; ++j) std::free(names[j]);
      std::free(names);
      return nullptr;
    }
  }
  return names;
}

int bind_apropos(Interp* in, Package* system) {
  uint32_t depth = stack_depth(in);
  StringObject* name;
  Symbol* parameter_symbol;
  Value parameter, parameters, classes;
  if (intern_string(in, "apropos", &name) != 0 || stack_push(in, string_value(name)) != 0 ||
      intern_symbol_text(in, "text", false, &parameter_symbol) != 0 ||
      stack_push(in, parameter = symbol_value(parameter_symbol)) != 0 ||
      make_cons(in, parameter, NIL_VALUE, &parameters) != 0 || stack_push(in, parameters) != 0 ||
      make_cons(in, make_built_in_class(CLASS_STRING), NIL_VALUE, &classes) != 0 ||
      make_cons(in, make_integer(1), classes, &classes) != 0 || stack_push(in, classes) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  auto* f = static_cast<LibraryFunction*>(
      alloc_record(in, TAG_LIBRARY_FUNCTION, sizeof(LibraryFunction), 1u | LIBFN_VOID));
  if (f == nullptr) {
    stack_set_depth(in, depth);
    return signal_error(in, ERR_STORAGE_EXHAUSTED);
  }
  f->library = nullptr;
  f->entry.set(reinterpret_cast<void*>(&apropos_procedure));
  f->procedure_name = record_of<StringObject>(*stack_slot(in, depth + 1));
  f->parameters = record_of<ConsCell>(*stack_slot(in, depth + 3));
  f->classes = record_of<ConsCell>(*stack_slot(in, depth + 4));
  if (stack_push(in, library_function_value(f)) != 0) {
    stack_set_depth(in, depth);
    return -1;
  }
  Bind* b;
  int status = find_or_create_bind(in, system, f->procedure_name, &b);
  if (status == 0) {
    bind_set(b, NS_FUNCTION, library_function_value(f));
    bind_set_public(b, NS_FUNCTION, true);
  }
  stack_set_depth(in, depth);
  return status;
}

}  // namespace vorn
