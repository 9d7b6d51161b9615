// Generic functions, methods, effective methods and applicable-method cells.
#pragma once

#include "core/value.h"
#include "types/closure.h"
#include "types/cons.h"
#include "types/symbol.h"

namespace vorn {

struct ClassLayout;

constexpr uint32_t GF_REST = 1u << 0;
constexpr uint32_t GF_STANDARD = 1u << 1;
constexpr uint32_t GF_SYSTEM_CREATE = 1u << 2;  // the start-up generic function create
constexpr int GF_CACHE_BUCKETS = 8;

struct EffectiveMethod;

struct GenericFunction {
  BlockHeader header;  // GF_REST, GF_STANDARD, GF_SYSTEM_CREATE
  uint32_t size_words;
  uint32_t parameter_count;  // rest parameter included
  HeapRef<ConsCell> lambda_list;
  HeapRef<ConsCell> around;   // newest first
  HeapRef<ConsCell> before;
  HeapRef<ConsCell> primary;
  HeapRef<ConsCell> after;
  HeapRef<EffectiveMethod> cache[GF_CACHE_BUCKETS];
  // The entries of the last two calls with different entries, newest first, probed
  // before the buckets (null: none).
  HeapRef<EffectiveMethod> last;
  HeapRef<EffectiveMethod> previous;
};
static_assert(sizeof(GenericFunction) == 72);
static_assert(offsetof(GenericFunction, last) == 64 && offsetof(GenericFunction, previous) == 68);

// Makes e the entry probed first.
inline void remember_entry(GenericFunction* g, EffectiveMethod* e) {
  if (g->last == e) return;
  g->previous = g->last;
  g->last = e;
}

enum MethodQualifier : uint32_t { QUAL_AROUND = 0, QUAL_BEFORE = 1, QUAL_PRIMARY = 2, QUAL_AFTER = 3 };

constexpr uint32_t METHOD_REST = 1u << 12;
constexpr uint32_t METHOD_NEXT = 1u << 13;
constexpr uint32_t METHOD_STACK_ARGS = 1u << 14;
constexpr uint32_t METHOD_SYSTEM = 1u << 15;

struct Method {
  BlockHeader header;  // bits 0-7 n, 8-11 qualifier, METHOD_* flags
  uint32_t size_words;
  uint32_t body;       // user: the body Closure*; system: the system kind 0..5
  Value extra;         // user: the body forms; system: word 3 slot name, word 4 class
  // n parameter-name Symbol* follow (word 5 on), then n specializer BindList*
};
static_assert(sizeof(Method) == 20);

inline uint32_t method_parameter_count(const Method* m) { return m->header & 0xFF; }
inline uint32_t method_qualifier(const Method* m) { return (m->header >> 8) & 0xF; }
inline HeapRef<Symbol>* method_names(Method* m) { return reinterpret_cast<HeapRef<Symbol>*>(m + 1); }
inline HeapRef<BindList>* method_specializers(Method* m) {
  return reinterpret_cast<HeapRef<BindList>*>(method_names(m) + method_parameter_count(m));
}

// Set on an effective method whose one method is a lone primary one: nothing around,
// before or after it. Its lists never change once it is made.
constexpr uint32_t EM_SINGLE_PRIMARY = 1u << 8;
// Set when there are primary methods and nothing around, before or after them: the
// call runs the primary chain alone.
constexpr uint32_t EM_PRIMARY_CHAIN = 1u << 9;
// Set when the lone primary method is a system slot reader. The method's list never
// changes, and an update of the method record in place empties its generic function's
// cache, so the flag holds as long as the entry is found.
constexpr uint32_t EM_LONE_READER = 1u << 10;
// Set when the lone primary method is a user method that reads its parameters from the
// stack and never calls the next method: the call is a plain call of its body.
constexpr uint32_t EM_LONE_CALL = 1u << 11;

struct EffectiveMethod {
  BlockHeader header;  // bits 0-7 n, EM_SINGLE_PRIMARY, EM_PRIMARY_CHAIN, EM_LONE_READER, EM_LONE_CALL
  uint32_t size_words;
  HeapRef<ConsCell> around;    // most specific first
  HeapRef<ConsCell> before;    // most specific first
  HeapRef<ConsCell> primary;   // most specific first
  HeapRef<ConsCell> after;     // least specific first
  HeapRef<EffectiveMethod> next;
  // A lone reader's last instance layout and the index of its slot there (null: none).
  HeapRef<ClassLayout> reader_layout;
  uint32_t reader_index;
  // n argument-class Values follow (word 9 on): the cache key
};
static_assert(sizeof(EffectiveMethod) == 36);
static_assert(offsetof(EffectiveMethod, reader_layout) == 28);

inline Value* effective_method_classes(EffectiveMethod* e) { return reinterpret_cast<Value*>(e + 1); }
inline uint32_t effective_method_count(const EffectiveMethod* e) { return e->header & 0xFF; }

// Two words after the n classes say under which class-definition count and in which
// package the entry was computed: superclasses and specializers resolve through both,
// so an entry made under another count or in another package is a miss.
struct EffectiveMethodStamp {
  uint32_t class_generation;
  HeapRef<Package> package;
};
inline EffectiveMethodStamp* effective_method_stamp(EffectiveMethod* e) {
  return reinterpret_cast<EffectiveMethodStamp*>(effective_method_classes(e) + effective_method_count(e));
}
constexpr uint32_t effective_method_bytes(uint32_t n) {
  return sizeof(EffectiveMethod) + 8 * n + sizeof(EffectiveMethodStamp);
}

// The record of the applicable-method tag, still printed and traced; calls no longer
// make one (the next-method context holds the effective method and the arguments).
struct ApplicableMethod {
  BlockHeader header;
  HeapRef<EffectiveMethod> method;
  HeapRef<Environment> arguments;
};
static_assert(sizeof(ApplicableMethod) == 12);

}  // namespace vorn

namespace vorn {

struct Interp;

// System method kinds (word 2 of a Method with METHOD_SYSTEM).
enum SystemMethodKind : uint32_t {
  SYSTEM_READER = 0,
  SYSTEM_WRITER = 1,
  SYSTEM_BOUNDP = 2,
  SYSTEM_CREATE = 3,
  SYSTEM_INITIALIZE_OBJECT = 4,
  SYSTEM_REPORT_CONDITION = 5,
};
constexpr uint32_t SYSTEM_METHOD_KIND_COUNT = 6;

inline Value generic_function_value(const GenericFunction* g) { return make_heap_value(TAG_GENERIC_FUNCTION, g); }
inline Value method_value(const Method* m) { return make_heap_value(TAG_METHOD, m); }

// A generic function with empty method lists and cache. May allocate.
[[nodiscard]] int make_generic_function(Interp* in, uint32_t n, bool rest, bool standard, Value lambda_list,
                                        Value* out);
// Adds the method (congruence checked; a method of the same qualifier and specializer
// records is updated in place). Does not empty the cache. May allocate.
[[nodiscard]] int add_method(Interp* in, Value generic, Value method);
void clear_generic_cache(GenericFunction* g);
// A system method of the kind; kinds 0..2 take the slot name and the class, the others
// ignore them. May allocate.
[[nodiscard]] int make_system_method(Interp* in, Symbol* slot_name, Value cls, uint32_t kind, Value* out);
// The reader, writer or bound-p method of a defclass slot option on the generic function
// named accessor in the current package (made when the name holds no generic function).
[[nodiscard]] int add_accessor_method(Interp* in, Symbol* accessor, Symbol* slot_name, Value cls, uint32_t kind);
// The slot name of a reader, writer or bound-p system method.
inline Symbol* accessor_slot_name(const Method* m) { return reinterpret_cast<Symbol*>(uintptr_t(uint32_t(m->extra.tag))); }
// Runs a system method on the n arguments on top of the stack (first deepest); they stay
// there. The value goes to *out.
[[nodiscard]] int run_system_method(Interp* in, Method* m, Value* out);

// The method of the cached effective method for these n argument classes when it is
// one system method of that kind and nothing else, or null (also when nothing is
// cached yet). Never allocates.
Method* cached_lone_system_method(Interp* in, GenericFunction* g, const Value* classes, uint32_t n, uint32_t kind);
// create on the class in stack slot first and the count initargs above it, without
// collecting them into a list unless a user initialize-object method needs one. The
// values stay on the stack. May allocate.
[[nodiscard]] int run_create_spread(Interp* in, uint32_t first, uint32_t count, Value* out);
// Calls with the n arguments on top of the stack (first deepest); the result replaces
// them. Checks n against the generic function's lambda list.
[[nodiscard]] int call_generic_function(Interp* in, GenericFunction* g, uint32_t n);
// The next-method operations of compiled method bodies; the value is pushed.
[[nodiscard]] int call_next_method(Interp* in, Environment* context, bool around);
[[nodiscard]] int next_method_p(Interp* in, Environment* context, bool around);
// Builds a user Method from the compiler's record (compile_method_body hands it over).
[[nodiscard]] int make_user_method(Interp* in, Value body_closure, Value parameter_scope, Value specializers,
                                   bool next, uint32_t qualifier, Value body_forms, Value* out);
// The object system's start-up: the standard class <standard-object> and the generic
// functions create, initialize-object and report-condition, bound in "islisp". Weak,
// so an interpreter builds without it (startup_world skips it when it is null).
[[nodiscard]] int startup_object_system(Interp* in);
[[nodiscard]] int execute_defgeneric(Interp* in, Value form, Value* out);
[[nodiscard]] int execute_defmethod(Interp* in, Value form, Value* out);

}  // namespace vorn
