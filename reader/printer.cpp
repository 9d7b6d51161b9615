// The printer: one print routine per value tag (46 entries), with and without escapes,
// the visit marks that keep self-containing lists, vectors and arrays finite, and
// package paths. Printing never allocates. Relies on the record layouts of every heap
// type, the number writers (format.h) and the start-up name tables.
#include "reader/printer.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "ffi/foreign.h"
#include "ffi/library.h"
#include "host/reference.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "reader/format.h"
#include "reader/nesting.h"
#include "reader/reader.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

namespace {

using PrintRoutine = int (*)(Interp* in, Value stream, Value v);

[[nodiscard]] int put(Interp* in, Value stream, const char* text) { return write_text(in, stream, text); }

// Writes n bytes as they are (a lead byte in last place simply stands alone).
[[nodiscard]] int put_bytes(Interp* in, Value stream, const char* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (write_byte(in, stream, uint8_t(bytes[i])) != 0) return -1;
  return 0;
}

// A null string writes nothing and counts as success, so callers can pass an absent name straight
// through, as the condition, library and package routines do.
[[nodiscard]] int put_string_text(Interp* in, Value stream, const StringObject* s) {
  if (s == nullptr) return 0;
  return put_bytes(in, stream, string_bytes(s), string_length(s));
}

// Addresses and native pointers: the integer writer in radix 16, as signed numbers.
[[nodiscard]] int put_address(Interp* in, Value stream, const void* p) {
  // The address is narrowed to a signed 32-bit number first, so one with bit 31 set comes out with
  // a minus sign. The loop markers and the stream and local-function forms use this spelling;
  // foreign pointers go through put_native_pointer instead.
  return write_integer_radix(in, stream, int32_t(address_of(p)), 16);
}
// A native pointer is as wide as the target's pointers: on x86-64 it is written in
// radix 16 as a signed 64-bit number (the same digits as put_address below 2 GiB).
[[nodiscard]] int put_native_pointer(Interp* in, Value stream, const void* p) {
  if constexpr (sizeof(void*) == 4) {
    return put_address(in, stream, p);
  } else {
    int64_t n = int64_t(reinterpret_cast<uintptr_t>(p));
    // Negating in unsigned arithmetic keeps the lowest 64-bit value defined, where negating n
    // itself would overflow. Its magnitude needs 16 hexadecimal digits, which with the sign makes
    // 17 characters, so the buffer of 20 is large enough.
    uint64_t magnitude = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    char digits[20];
    int at = sizeof digits;
    // Digits are filled in from the end of the buffer. For 500 the remainders are 4, 15 and 1,
    // which leaves "1F4" at the last three places and at = 17. The body runs once even for zero,
    // so a null pointer prints as "0".
    do {
      digits[--at] = "0123456789ABCDEF"[magnitude % 16];
      magnitude /= 16;
    } while (magnitude != 0);
    if (n < 0) digits[--at] = '-';
    return put_bytes(in, stream, digits + at, uint32_t(sizeof digits - at));
  }
}

// Parts of compound values come back through print_dispatch, not print_object_locked: the stream
// was checked and locked once for the outermost value, and the escape setting is read again from
// the context by the routines that need it.
[[nodiscard]] int put_value(Interp* in, Value stream, Value v) { return print_dispatch(in, stream, v); }
// For record fields that hold a bare block pointer instead of a tagged Value, such as class names
// and parameter names.
[[nodiscard]] int put_block(Interp* in, Value stream, const void* block) {
  return print_dispatch(in, stream, value_from_block(block));
}

// The visit mark (header bit 31) of lists, vectors and arrays. Atomic, so that another
// thread's header update of the same record is never lost.
bool visit_marked(const void* block) {
  return (__atomic_load_n(static_cast<const BlockHeader*>(block), __ATOMIC_RELAXED) & HDR_PRINTING) != 0;
}
// The mark lives in the record itself, so whoever sets it must clear it on each way out, failures
// included. A mark left behind would make a later printing of the same record show a loop that is
// not there.
void visit_mark(void* block) { __atomic_fetch_or(static_cast<BlockHeader*>(block), HDR_PRINTING, __ATOMIC_RELAXED); }
void visit_clear(void* block) {
  // The mask keeps the other header bits. Relaxed order is enough for a single atomic update of
  // one word; the mark publishes no other data.
  __atomic_fetch_and(static_cast<BlockHeader*>(block), ~HDR_PRINTING, __ATOMIC_RELAXED);
}

// ---- names from the start-up tables -------------------------------------------------------------

const char* name_or_empty(const char* name) { return name ? name : ""; }

// ---- immediate values ---------------------------------------------------------------------------

int print_unbound(Interp* in, Value s, Value) { return put(in, s, "#unbound"); }
int print_nil(Interp* in, Value s, Value) { return put(in, s, "nil"); }
int print_integer(Interp* in, Value s, Value v) { return write_integer_radix(in, s, integer_of(v), 10); }
int print_float(Interp* in, Value s, Value v) { return write_float(in, s, float_of(v)); }

// With escapes a character without a graphic form of its own (a control character, or
// a byte of 128 or more, which alone is no UTF-8 text) is written by its code, #\xE9,
// which the reader reads back.
int print_character(Interp* in, Value s, Value v) {
  uint8_t c = character_of(v);
  // Without escapes the raw byte goes out, whatever it is. The named and coded forms below apply
  // with escapes.
  if (!print_escape_get(in)) return write_byte(in, s, c);
  if (put(in, s, "#\\") != 0) return -1;
  if (c == ' ') return put(in, s, "space");
  if (c == '\n') return put(in, s, "newline");
  if (c > 0x20 && c < 0x7F) return write_byte(in, s, c);
  constexpr char digits[] = "0123456789ABCDEF";
  // Both halves of the byte are 0 to 15 and index the digit text directly: a tab, 0x09, gives
  // "x09", and 0x7F gives "x7F". The closing zero is required because put writes up to a NUL.
  const char code[] = {'x', digits[c >> 4], digits[c & 0xF], 0};
  return put(in, s, code);
}

int print_built_in_class(Interp* in, Value s, Value v) {
  if (v.payload == CLASS_FOREIGN_OBJECT) return put(in, s, "#i(<foreign-class> name <foreign-object>)");
  if (put(in, s, "#i(<built-in-class> ") != 0 || put(in, s, class_name_of_bits(v.payload)) != 0) return -1;
  return put(in, s, ")");
}

int print_special_operator(Interp* in, Value s, Value v) {
  // A row without a name in the start-up table becomes an empty text here, because write_text
  // reads through its pointer without a null check.
  if (put(in, s, "#i(<special-operator> ") != 0 || put(in, s, name_or_empty(special_operator_name(v.payload))) != 0) return -1;
  return put(in, s, ")");
}

int print_defining_operator(Interp* in, Value s, Value v) {
  if (put(in, s, "#i(<defining-operator> ") != 0 || put(in, s, name_or_empty(defining_operator_name(v.payload))) != 0) return -1;
  return put(in, s, ")");
}

int print_primitive(Interp* in, Value s, Value v) {
  if (put(in, s, "#i(<primitive-funtion> ") != 0) return -1;
  // The payload is an index into primitive_table. One beyond the table is printed as a decimal
  // number instead of being used to read past the end.
  if (v.payload < uint32_t(PRIMITIVE_COUNT)) {
    if (put(in, s, primitive_table[v.payload].name) != 0) return -1;
  } else if (write_integer_radix(in, s, int32_t(v.payload), 10) != 0) {
    return -1;
  }
  return put(in, s, ")");
}

// ---- lists, strings, symbols ----------------------------------------------------------------------

int print_cons(Interp* in, Value s, Value v) {
  // One level covers the whole list, because the loop below follows the cdrs without recursion. A
  // list of 20000 integers therefore uses a single level, while lists nested in the car position
  // use one each. Failing here is harmless to the marks, as none has been set yet.
  NestingLevel level(in);
  if (!level.ok()) return -1;
  if (put(in, s, "(") != 0) return -1;
  ConsCell* first = record_of<ConsCell>(v);
  ConsCell* cell = first;
  uint32_t marked = 0;
  int status = 0;
  for (;;) {
    // A marked cell was reached earlier in this printing, by this loop or by an enclosing one. A
    // two-cell list of 1 and 2 whose last cdr leads back to its start prints as "(1 2
    // #cons-loop1F40)" when the first cell is at 1F40.
    if (visit_marked(cell)) {
      status = put(in, s, "#cons-loop") != 0 || put_address(in, s, cell) != 0 ? -1 : 0;
      break;
    }
    visit_mark(cell);
    // The count records how many marks belong to this call. A nested call that starts on a cell
    // already marked by an outer list leaves it at 0 and so clears nothing the outer list still
    // depends on.
    ++marked;
    if (put_value(in, s, cons_car(cell)) != 0) {
      status = -1;
      break;
    }
    Value rest = cons_cdr(cell);
    if (rest.tag == TAG_NIL) break;
    if (rest.tag == TAG_CONS) {
      if (put(in, s, " ") != 0) {
        status = -1;
        break;
      }
      cell = record_of<ConsCell>(rest);
      continue;
    }
    // A tail that is neither nil nor a cons ends the list in dotted form: a cell of 1 and 2 prints
    // as "(1 . 2)". The tail goes through put_value and may itself be a compound value.
    status = put(in, s, " . ") != 0 || put_value(in, s, rest) != 0 ? -1 : 0;
    break;
  }
  // Exactly the cells this printing marked: the first `marked` cells of the chain.
  ConsCell* c = first;
  // Failures above leave the main loop with break instead of returning, so that this walk also
  // runs after an error. Counting is what ends it: in a circular chain, following cdrs until nil
  // would not stop.
  for (uint32_t i = 0; i < marked; ++i) {
    ConsCell* following = cons_of(cons_cdr(c));
    visit_clear(c);
    c = following;
  }
  if (status != 0) return -1;
  return put(in, s, ")");
}

int print_string(Interp* in, Value s, Value v) {
  const StringObject* str = record_of<StringObject>(v);
  // Without escapes the bytes are written with no quotes. With them, a"b becomes "a\"b" between
  // quotes. Both ways go by the stored length, so a NUL inside the string does not cut it short.
  if (!print_escape_get(in)) return put_string_text(in, s, str);
  const char* bytes = string_bytes(str);
  uint32_t n = string_length(str);
  if (write_byte(in, s, '"') != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    // Bytes of multi-byte characters are never a quote or a backslash: written as they are.
    uint8_t c = uint8_t(bytes[i]);
    if ((c == '"' || c == '\\') && write_byte(in, s, '\\') != 0) return -1;
    if (write_byte(in, s, c) != 0) return -1;
  }
  return write_byte(in, s, '"');
}

// One name part between bars, with the bar and the backslash escaped.
[[nodiscard]] int put_barred_part(Interp* in, Value s, const StringObject* part) {
  const char* bytes = string_bytes(part);
  uint32_t n = string_length(part);
  // The reader folds plain name parts to lower case but takes barred ones as they stand, so the
  // bars are what preserve a name such as Foo, written |Foo|. With escapes even a plain lower-case
  // part gets them.
  if (write_byte(in, s, '|') != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = uint8_t(bytes[i]);
    if ((c == '|' || c == '\\') && write_byte(in, s, '\\') != 0) return -1;
    if (write_byte(in, s, c) != 0) return -1;
  }
  return write_byte(in, s, '|');
}

int print_symbol(Interp* in, Value s, Value v) {
  Symbol* sym = record_of<Symbol>(v);
  if (symbol_is_keyword(sym) && put(in, s, ":") != 0) return -1;
  bool escape = print_escape_get(in) != 0;
  for (uint32_t i = 0; i < sym->component_count; ++i) {
    // The colon between parts is written before the part is looked at, so a null component still
    // leaves its separator. A two-part name a, b prints as "a:b" without escapes and "|a|:|b|"
    // with them; a keyword has one more colon in front.
    if (i > 0 && put(in, s, ":") != 0) return -1;
    StringObject* part = symbol_component(sym, i);
    if (part == nullptr) continue;
    if ((escape ? put_barred_part(in, s, part) : put_string_text(in, s, part)) != 0) return -1;
  }
  return 0;
}

// ---- vectors and arrays ---------------------------------------------------------------------------

int print_vector(Interp* in, Value s, Value v) {
  GeneralVector* vec = record_of<GeneralVector>(v);
  // A vector met again while it is being printed becomes a marker with its address. This test
  // stands before the nesting level, so the marker can be written even when no further level could
  // be entered.
  if (visit_marked(vec)) return put(in, s, "#vector-loop") != 0 ? -1 : put_address(in, s, vec);
  NestingLevel level(in);
  if (!level.ok()) return -1;
  // The mark is set after the level was entered, so the early return above leaves nothing to undo.
  // From here on errors travel in status and reach visit_clear; a direct return inside the loop
  // would leave the vector marked.
  visit_mark(vec);
  int status = put(in, s, "#(");
  for (uint32_t i = 0; status == 0 && i < vec->count; ++i) {
    if (i > 0) status = put(in, s, " ");
    if (status == 0) status = put_value(in, s, vector_elements(vec)[i]);
  }
  visit_clear(vec);
  if (status != 0) return -1;
  return put(in, s, ")");
}

// Dimension k of an array of rank >= 2 from its suffix products (0 when unknowable).
uint32_t array_dimension(GeneralArray* a, uint32_t k) {
  uint32_t* products = array_suffix_products(a);
  // Entry k is the product of dimension k and the ones after it, so neighbours divide to give one
  // dimension. A 2 by 3 array has products 6 and 3: dimension 0 is 6 / 3 = 2, and dimension 1 is
  // the last entry, 3. When the later product is 0 the division is avoided and the group prints as
  // empty.
  if (k + 1 == a->rank) return products[k];
  return products[k + 1] == 0 ? 0 : products[k] / products[k + 1];
}

// The group of index k of the first dimensions, starting at element offset.
[[nodiscard]] int put_array_group(Interp* in, Value s, GeneralArray* a, uint32_t k, uint32_t offset) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  uint32_t n = array_dimension(a, k);
  // The stride is the number of elements one step of this index skips. For the 2 by 3 array it is
  // 3 at k = 0, so the inner groups start at offsets 0 and 3, and the innermost index moves by 1.
  // Elements 1 to 6 print as "((1 2 3) (4 5 6))".
  uint32_t stride = k + 1 == a->rank ? 1 : array_suffix_products(a)[k + 1];
  if (put(in, s, "(") != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && put(in, s, " ") != 0) return -1;
    int status = k + 1 == a->rank ? put_value(in, s, array_elements(a)[offset + i])
                                  : put_array_group(in, s, a, k + 1, offset + i * stride);
    if (status != 0) return -1;
  }
  return put(in, s, ")");
}

int print_array(Interp* in, Value s, Value v) {
  GeneralArray* a = record_of<GeneralArray>(v);
  if (visit_marked(a)) return put(in, s, "#array-loop") != 0 ? -1 : put_address(in, s, a);
  // Unlike in print_vector, the mark comes before a level is entered. That works because both
  // branches below turn a failed level into status, and put_array_group returns its errors here,
  // so visit_clear is reached.
  visit_mark(a);
  int status = put(in, s, "#");
  if (status == 0) status = write_integer_radix(in, s, int32_t(a->rank), 10);
  if (status == 0) status = put(in, s, "a");
  if (status == 0) {
    if (a->rank == 0) {
      // An array of rank 0 has one element and no parentheses: holding 7 it prints as "#0a7". The
      // level is entered here because this branch does not pass through put_array_group, which
      // enters its own for each dimension.
      NestingLevel level(in);
      status = level.ok() ? put_value(in, s, array_elements(a)[0]) : -1;
    } else {
      status = put_array_group(in, s, a, 0, 0);
    }
  }
  visit_clear(a);
  return status;
}

// ---- quasiquote cells, streams, conditions --------------------------------------------------------

[[nodiscard]] int print_prefixed(Interp* in, Value s, const char* prefix, Value v) {
  // Quasiquote cells carry no visit mark, so the nesting level is what bounds a chain of them,
  // including one that leads back to itself. It then ends in stack-overflow, not in a loop marker.
  NestingLevel level(in);
  if (!level.ok()) return -1;
  if (put(in, s, prefix) != 0) return -1;
  return put_value(in, s, quasi_value(record_of<QuasiCell>(v)));
}
int print_quasiquote(Interp* in, Value s, Value v) { return print_prefixed(in, s, "`", v); }
int print_unquote(Interp* in, Value s, Value v) { return print_prefixed(in, s, ",", v); }
int print_unquote_splicing(Interp* in, Value s, Value v) { return print_prefixed(in, s, ",@", v); }

int print_string_stream(Interp* in, Value s, Value v) {
  if (put(in, s, "#(<string-stream> ") != 0 || put_address(in, s, record_of<void>(v)) != 0) return -1;
  return put(in, s, ")");
}

int print_file_stream(Interp* in, Value s, Value v) {
  if (put(in, s, "#i(<file-stream> ") != 0 || put_address(in, s, record_of<void>(v)) != 0) return -1;
  return put(in, s, ")");
}

int print_condition(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  Condition* c = record_of<Condition>(v);
  if (put(in, s, "#i(") != 0 || put(in, s, class_name_of_bits(c->class_bits)) != 0 || put(in, s, " condition-name ") != 0 ||
      put_string_text(in, s, c->name) != 0)
    return -1;
  // The place is optional: both an unbound slot and nil leave out the " at " part.
  if (c->place.tag != TAG_UNBOUND && c->place.tag != TAG_NIL) {
    if (put(in, s, " at ") != 0 || put_value(in, s, c->place) != 0) return -1;
  }
  // The exact class decides: subclasses such as <end-of-stream> add nothing.
  const char* label_a = nullptr;
  const char* label_b = nullptr;
  // A slot the signaller left empty prints as nil, as its accessor reads it.
  Value a = c->slot_a.tag == TAG_UNBOUND ? NIL_VALUE : c->slot_a;
  Value b = c->slot_b.tag == TAG_UNBOUND ? NIL_VALUE : c->slot_b;
  switch (c->class_bits) {
    case CLASS_STREAM_ERROR:
      label_a = " stream ";
      break;
    case CLASS_SIMPLE_ERROR:
      label_a = " format-string ";
      label_b = " format-arguments ";
      break;
    case CLASS_UNDEFINED_ENTITY:
    case CLASS_UNDEFINED_FUNCTION:
    case CLASS_UNBOUND_VARIABLE:
      label_a = " name ";
      label_b = " namespace ";
      break;
    case CLASS_PROGRAM_ERROR:
      // A binding refused for its name (immutable-binding) carries the name and namespace;
      // a file that cannot be opened carries its own two fields, printed below.
      if (c->slot_a.tag != TAG_UNBOUND && c->slot_b.tag != TAG_UNBOUND && !(c->header & CONDITION_FILE_REASON)) {
        label_a = " name ";
        label_b = " namespace ";
      }
      break;
    case CLASS_DOMAIN_ERROR:
      // The object first, then the expected class.
      label_a = " object ";
      label_b = " expected-class ";
      // In this class slot a holds the expected class and slot b the object, the reverse of the
      // printed order. The exchange touches the local copies; the condition record stays as it
      // was.
      std::swap(a, b);
      break;
    default:
      break;
  }
  if (label_a && (put(in, s, label_a) != 0 || put_value(in, s, a) != 0)) return -1;
  if (label_b && (put(in, s, label_b) != 0 || put_value(in, s, b) != 0)) return -1;
  // This test depends on the header flag and not on the class. It reads the slots directly, so the
  // replacement of unbound by nil made above does not apply to these two fields.
  if ((c->header & CONDITION_FILE_REASON) &&
      (put(in, s, " file ") != 0 || put_value(in, s, c->slot_a) != 0 || put(in, s, " reason ") != 0 ||
       put_value(in, s, c->slot_b) != 0))
    return -1;
  return put(in, s, ")");
}

// ---- packages, bindings, foreign objects ----------------------------------------------------------

int print_package(Interp* in, Value s, Value) { return put(in, s, "#i(<package>)"); }
int print_bind(Interp* in, Value s, Value) { return put(in, s, "#vorn(bind)"); }
int print_bind_list(Interp* in, Value s, Value) { return put(in, s, "#vorn(bind-list)"); }
int print_garbage(Interp* in, Value s, Value) { return put(in, s, "#garbage"); }

int print_foreign_object(Interp* in, Value s, Value v) {
  ForeignObject* f = record_of<ForeignObject>(v);
  // An object with a class shows the name of that class in the place where an unclassed one shows
  // <foreign-object>. The native pointer follows in both cases.
  if (f->cls != nullptr) {
    if (put(in, s, "#i(") != 0 || put_block(in, s, f->cls->name) != 0 || put(in, s, " ") != 0) return -1;
  } else if (put(in, s, "#i(<foreign-object> ") != 0) {
    return -1;
  }
  if (put_native_pointer(in, s, f->pointer.get()) != 0) return -1;
  return put(in, s, ")");
}

// ---- functions and environments -------------------------------------------------------------------

int print_closure(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  Closure* c = record_of<Closure>(v);
  // The macro flag changes only the label. What follows is the list of parameter names and then
  // the function's name, so an anonymous function of x and y prints without escapes as
  // "#i(<function> (x y) nil)". The code is not printed.
  if (put(in, s, (c->header & CLOSURE_MACRO) ? "#i(<macro> " : "#i(<function> ") != 0) return -1;
  // The parameter scope is ((count . state) name ...): the names are its rest.
  Value names = c->parameters ? cons_cdr(c->parameters) : NIL_VALUE;
  // An anonymous function (a lambda's code) has no name: nil, never the internal marker.
  Value name = c->name.tag == TAG_UNBOUND ? NIL_VALUE : c->name;
  if (put_value(in, s, names) != 0 || put(in, s, " ") != 0 || put_value(in, s, name) != 0) return -1;
  return put(in, s, ")");
}

int print_environment(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  Environment* e = record_of<Environment>(v);
  if (put(in, s, "#env(") != 0) return -1;
  uint32_t n = environment_count(e);
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && put(in, s, " ") != 0) return -1;
    // One variable lives in the header and word 2; more start at word 3.
    Value x = n == 1 ? Value{int32_t((e->header >> 8) & 0xFF), e->word2} : environment_values(e)[i];
    if (put_value(in, s, x) != 0) return -1;
  }
  return put(in, s, ")");
}

int print_local_function(Interp* in, Value s, Value v) {
  if (put(in, s, "#i(<local-function> ") != 0 || put_address(in, s, record_of<void>(v)) != 0) return -1;
  return put(in, s, " )");
}

int print_standard_class(Interp* in, Value s, Value v) {
  StandardClass* c = record_of<StandardClass>(v);
  // An invalid class is reported before its name is touched, and the marker stands alone, without
  // the usual "#i(" form.
  if (c->header & CLASS_INVALID) return put(in, s, "#invalid-class");
  if (put(in, s, "#i(<standard-class> name ") != 0 || put_block(in, s, c->name) != 0) return -1;
  return put(in, s, ")");
}

// The methods of one list, one after another without separators.
[[nodiscard]] int put_methods(Interp* in, Value s, ConsCell* list) {
  for (Value m = cons_value(list); m.tag == TAG_CONS; m = cdr(m))
    if (put_value(in, s, car(m)) != 0) return -1;
  return 0;
}

int print_generic_function(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  GenericFunction* g = record_of<GenericFunction>(v);
  if (put(in, s, "#i(<standard-generic-function> ") != 0 || put_value(in, s, cons_value(g->lambda_list)) != 0 ||
      put(in, s, " method-combination ") != 0)
    return -1;
  // With the standard combination the four method lists follow, each under its label, and an empty
  // list is left out together with its label. Otherwise the combination prints as nil and just the
  // primary list is shown, without a label.
  if (g->header & GF_STANDARD) {
    if (put(in, s, "standard") != 0) return -1;
    const struct {
      const char* label;
      ConsCell* methods;
    } groups[] = {{" around ", g->around}, {" before ", g->before}, {" primary ", g->primary}, {" after ", g->after}};
    for (const auto& group : groups) {
      if (group.methods == nullptr) continue;
      if (put(in, s, group.label) != 0 || put_methods(in, s, group.methods) != 0) return -1;
    }
  } else {
    if (put(in, s, "nil") != 0) return -1;
    if (g->primary != nullptr && (put(in, s, " ") != 0 || put_methods(in, s, g->primary) != 0)) return -1;
  }
  return put(in, s, ")");
}

constexpr const char* system_method_kinds[] = {
    " #vorn(:reader)", " #vorn(:writer)",     " #vorn(:boundp)", " #vorn(create)",
    " #vorn(initialize-object)", " #vorn(report-condition)",
};
static_assert(sizeof(system_method_kinds) / sizeof(system_method_kinds[0]) == 6);

int print_method(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  Method* m = record_of<Method>(v);
  uint32_t n = method_parameter_count(m);
  // The first parenthesis opens the method, the second its parameter list. The list is closed
  // after the loop and the method at the very end, so a method without parameters still starts
  // with "(())" less its last parenthesis.
  if (put(in, s, "((") != 0) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && put(in, s, " ") != 0) return -1;
    // A rest parameter can only be the last one. It is written as the keyword followed by the bare
    // name and has no specializer, whereas the others print as a pair of name and specializer.
    if (i + 1 == n && (m->header & METHOD_REST)) {
      if (put_value(in, s, predefined_symbol_value(PSYM_KW_REST)) != 0 || put(in, s, " ") != 0 ||
          put_block(in, s, method_names(m)[i]) != 0)
        return -1;
      continue;
    }
    BindList* specializer = method_specializers(m)[i];
    if (put(in, s, "(") != 0 || put_block(in, s, method_names(m)[i]) != 0 || put(in, s, " ") != 0 ||
        put_block(in, s, specializer ? specializer->symbol : nullptr) != 0 || put(in, s, ")") != 0)
      return -1;
  }
  if (put(in, s, ")") != 0) return -1;
  if (m->header & METHOD_SYSTEM) {
    // The body field has two meanings. In a system method it is an index into system_method_kinds
    // and must be below 6; a larger one is a system-error, raised after the parameter list has
    // already been written. In other methods it is the address of the code's block.
    if (m->body >= sizeof(system_method_kinds) / sizeof(system_method_kinds[0]))
      return signal_error(in, ERR_SYSTEM_ERROR);
    if (put(in, s, system_method_kinds[m->body]) != 0) return -1;
  } else if (put_block(in, s, reinterpret_cast<const void*>(uintptr_t(m->body))) != 0) {
    return -1;
  }
  return put(in, s, ")");
}

int print_effective_method(Interp* in, Value s, Value) { return put(in, s, "#vorn([effective-method])"); }
int print_applicable_method(Interp* in, Value s, Value) { return put(in, s, "#vorn([applicable-method])"); }

// The slot values as one property list: the names the class does not lay out (newest
// first), then the laid-out ones that are bound, the last laid out first. A slot value
// that leads back to the instance prints as a loop.
int print_instance(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  Instance* i = record_of<Instance>(v);
  if (put(in, s, "#i(") != 0 || put_block(in, s, i->cls) != 0) return -1;
  // The class is printed first in either case. An instance met again inside its own slots then
  // gets the loop marker in place of its property list, which ends the recursion.
  if (visit_marked(i)) {
    if (put(in, s, " (#cons-loop") != 0 || put_address(in, s, i) != 0) return -1;
    return put(in, s, "))");
  }
  bool any = i->extra_slots != nullptr;
  for (uint32_t k = 0; k < i->value_count && !any; ++k) any = instance_values(i)[k].tag != TAG_UNBOUND;
  // Without extra slots and with every laid-out slot unbound there is no property list, not even
  // an empty one. This return precedes visit_mark, so it has nothing to clear.
  if (!any) return put(in, s, ")");
  visit_mark(i);
  // The separator opens the property list at the first pair and is a plain space from then on.
  // With slots a = 1 and b = 2, laid out in that order, the text after the class is " (b 2 a 1))".
  const char* separator = " (";
  auto pair = [&](Value name, Value value) {
    if (put(in, s, separator) != 0 || put_value(in, s, name) != 0 || put(in, s, " ") != 0) return -1;
    separator = " ";
    return put_value(in, s, value);
  };
  int status = 0;
  // The extra slots are one flat list of alternating names and values. The body moves cell on to
  // the value cell and the loop step goes past it, so each round consumes two cells.
  for (ConsCell* cell = i->extra_slots; status == 0 && cell; cell = cons_of(cons_cdr(cell))) {
    ConsCell* value_cell = cons_of(cons_cdr(cell));
    if (!value_cell) break;
    status = pair(cons_car(cell), cons_car(value_cell));
    cell = value_cell;
  }
  // The decrement inside the condition makes k run from value_count - 1 down to 0 without an
  // unsigned comparison below zero. Status is tested first, so a failed pair stops the walk and
  // visit_clear still runs.
  for (uint32_t k = i->value_count; status == 0 && k-- > 0;) {
    Value value = instance_values(i)[k];
    if (value.tag != TAG_UNBOUND) status = pair(symbol_value(layout_names(i->layout)[k]), value);
  }
  visit_clear(i);
  if (status != 0) return -1;
  return put(in, s, "))");
}

int print_slot(Interp* in, Value s, Value) { return put(in, s, "#vorn(slot)"); }
int print_class_layout(Interp* in, Value s, Value) { return put(in, s, "#vorn(class-layout)"); }

int print_dll(Interp* in, Value s, Value v) {
  DllObject* d = record_of<DllObject>(v);
  if (put(in, s, "#i(<dynamic-link-library> name ") != 0 || put_string_text(in, s, d->name) != 0) return -1;
  return put(in, s, ")");
}

int print_library_function(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  LibraryFunction* f = record_of<LibraryFunction>(v);
  if (put(in, s, "#i(<library-function> ") != 0) return -1;
  // The declared classes hang behind a header cons (count . classes).
  Value classes = f->classes ? cons_cdr(f->classes) : NIL_VALUE;
  // An empty class list is written as "()" here, since print_dispatch would write it as "nil".
  if (classes.tag == TAG_NIL) {
    if (put(in, s, "() ") != 0) return -1;
  } else if (put_value(in, s, classes) != 0 || put(in, s, " ") != 0) {
    return -1;
  }
  if (put_block(in, s, f->library) != 0 || put(in, s, " ") != 0 || put_string_text(in, s, f->procedure_name) != 0)
    return -1;
  return put(in, s, ")");
}

int print_reference(Interp* in, Value s, Value v) {
  NestingLevel level(in);
  if (!level.ok()) return -1;
  // A reference box adds no text of its own and looks like the value inside it. It has no visit
  // mark, so a box that contains itself runs into the nesting limit.
  return put_value(in, s, record_of<ReferenceBox>(v)->value);
}

int print_foreign_class(Interp* in, Value s, Value v) {
  ForeignClass* c = record_of<ForeignClass>(v);
  if (put(in, s, "#i(<foreign-class> name ") != 0 || put_block(in, s, c->name) != 0) return -1;
  // A class without a superclass record shows the built-in root as its super. For the others just
  // the direct superclass is named, so the length of the inheritance chain does not matter.
  if (c->superclass == nullptr) return put(in, s, " super <foreign-object>)");
  if (put(in, s, " super ") != 0 || put_block(in, s, c->superclass->name) != 0) return -1;
  return put(in, s, ")");
}

// One row per value tag; tags 9 to 15 are never produced and print as unbound.
constexpr PrintRoutine print_table[TAG_COUNT] = {
    print_unbound,           // 0
    print_nil,               // 1
    print_integer,           // 2
    print_float,             // 3
    print_character,         // 4
    print_built_in_class,    // 5
    print_special_operator,  // 6
    print_defining_operator, // 7
    print_primitive,         // 8
    print_unbound,           // 9
    print_unbound,           // 10
    print_unbound,           // 11
    print_unbound,           // 12
    print_unbound,           // 13
    print_unbound,           // 14
    print_unbound,           // 15
    print_garbage,           // 16 free block
    print_cons,              // 17
    print_string,            // 18
    print_symbol,            // 19
    print_vector,            // 20
    print_array,             // 21
    print_quasiquote,        // 22
    print_unquote,           // 23
    print_unquote_splicing,  // 24
    print_string_stream,     // 25
    print_file_stream,       // 26
    print_condition,         // 27
    print_package,           // 28
    print_bind,              // 29
    print_bind_list,         // 30
    print_foreign_object,    // 31
    print_closure,           // 32
    print_environment,       // 33
    print_local_function,    // 34
    print_standard_class,    // 35
    print_generic_function,  // 36
    print_method,            // 37
    print_effective_method,  // 38
    print_applicable_method, // 39
    print_instance,          // 40
    print_slot,              // 41
    print_library_function,  // 42
    print_dll,               // 43
    print_reference,         // 44
    print_foreign_class,     // 45
    print_class_layout,      // 46
};
static_assert(sizeof(print_table) / sizeof(print_table[0]) == TAG_COUNT);

}  // namespace

int print_dispatch(Interp* in, Value stream, Value v) {
  // The tag is signed and indexes print_table, so both ends of the range are checked first. The
  // next line catches heap values with a null payload, which the routines would otherwise
  // dereference as records. Both cases print as "#unbound".
  if (v.tag < 0 || v.tag >= TAG_COUNT) return print_unbound(in, stream, v);
  if (value_is_heap(v) && v.payload == 0) return print_unbound(in, stream, v);
  return print_table[v.tag](in, stream, v);
}

int write_byte(Interp* in, Value stream, uint8_t b) { return stream_write_char(in, stream, b); }

// Bytes go out one at a time until the NUL, so a failure part-way leaves the earlier ones written.
// Text that may contain a NUL has to go through put_bytes with its length.
int write_text(Interp* in, Value stream, const char* text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0)
    if (write_byte(in, stream, *p++) != 0) return -1;
  return 0;
}

int print_object_locked(Interp* in, Value stream, Value v) {
  if (stream_check_open(in, stream, STREAM_OUTPUT) != 0) return -1;
  uint32_t base = stack_depth(in);
  // Waiting for the lock may let a collection run: the value stays on the stack.
  if (stack_push(in, stream) != 0 || stack_push(in, v) != 0) {
    stack_set_depth(in, base);
    return -1;
  }
  int status;
  {
    // The lock object lives in its own block, so it is destroyed while the stream is still on the
    // value stack; the slots are dropped afterwards. Status is passed through, so a failed print
    // also restores the depth.
    StreamLock lock(in, stream);
    status = print_dispatch(in, stream, v);
  }
  stack_set_depth(in, base);
  return status;
}

int write_fresh_line(Interp* in, Value stream) {
  if (stream_check_open(in, stream, STREAM_OUTPUT) != 0) return -1;
  StreamLock lock(in, stream);
  // The column is read while the lock is held, together with the write that depends on it. A
  // stream already at the start of a line gets no output and the call succeeds.
  if (stream_column(stream) == 0) return 0;
  return write_byte(in, stream, '\n');
}

int print_package_path(Interp* in, Value stream, Package* p) {
  // The root package, which has no parent, contributes nothing, and neither does a null one. This
  // ends the recursion.
  if (p == nullptr || p->parent == nullptr) return 0;
  NestingLevel level(in);
  if (!level.ok()) return -1;
  // The parents are printed before the package itself, so the path reads from the outside in. For
  // b inside a inside the root, the call for a writes ":a" and the outer one adds ":b", giving
  // ":a:b".
  if (print_package_path(in, stream, p->parent) != 0 || write_byte(in, stream, ':') != 0) return -1;
  return put_string_text(in, stream, p->name);
}

int print_current_package_path(Interp* in, Value stream) {
  if (stream_check_open(in, stream, STREAM_OUTPUT) != 0) return -1;
  StreamLock lock(in, stream);
  return print_package_path(in, stream, current_package_get(in));
}

}  // namespace vorn
