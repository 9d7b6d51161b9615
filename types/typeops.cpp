// The thirty-one rows of per-type operations: size, traced references, finalisation.
// Relies on every record header, the collector's mark operations and the intern tables.
#include "types/typeops.h"

#include <dlfcn.h>

#include <array>

#include "core/heap.h"
#include "core/interp.h"
#include "ffi/foreign.h"
#include "ffi/library.h"
#include "host/reference.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "types/array.h"
#include "types/closure.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"
#include "../include/vorn.h"

namespace vorn {

namespace {

// The cast is unchecked: a row may use it only because the dispatchers below chose that row by the
// block's own header tag. Calling a size or mark function directly on a block of another type
// would read unrelated words as fields.
template <class R>
const R* as(const void* block) {
  return static_cast<const R*>(block);
}
const uint32_t* words_of(const void* block) { return static_cast<const uint32_t*>(block); }

// Word 0 is the block header and word 1 the size in words, as in Symbol, Package, Bind and
// BindList, so one function serves each record type laid out that way.
uint32_t size_word1(const void* b) { return words_of(b)[1]; }
// For blocks that store no size, because their type fixes it at three words. A type listed with
// this function must not outgrow three words, or the collector would step into the middle of the
// block.
uint32_t size_three(const void*) { return 3; }
// A library record is one cell on i386; its wider handle makes it two on x86-64.
uint32_t size_dll(const void*) { return heap_block_words(sizeof(DllObject)); }
uint32_t size_foreign_object(const void* b) { return as<ForeignObject>(b)->size_words; }
// word2 is a size only from two variables up. With one variable it holds that variable's payload
// (see mark_environment), so reading it as a size would give an arbitrary number; such small
// environments are three words by definition.
uint32_t size_environment(const void* b) {
  const Environment* e = as<Environment>(b);
  return environment_count(e) <= 1 ? 3 : e->word2;
}

void mark_values(Interp* c, const Value* v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) mark_value(c, v[i]);
}

// Marking one free block passes the mark on to its successor, so a list of free blocks is reached
// through its head.
void mark_free(Interp* c, const void* b) { mark_block(c, as<FreeBlock>(b)->next); }
void mark_cons(Interp* c, const void* b) {
  const ConsCell* x = as<ConsCell>(b);
  mark_value(c, cons_car(x));
  mark_value(c, cons_cdr(x));
}
// For strings and string streams. A stream's buffer comes from a pool and is handed back by
// finalize_record, so it is not a reference to mark.
void mark_nothing(Interp*, const void*) {}
// The bucket link next is deliberately absent from the marking: following it would let one live
// symbol keep the rest of its symbol-table bucket alive. The const_cast only satisfies
// symbol_components; nothing is written.
void mark_symbol(Interp* c, const void* b) {
  Symbol* s = const_cast<Symbol*>(as<Symbol>(b));
  for (uint32_t i = 0; i < s->component_count; ++i) mark_block(c, symbol_components(s)[i]);
}
void mark_vector(Interp* c, const void* b) {
  GeneralVector* v = const_cast<GeneralVector*>(as<GeneralVector>(b));
  mark_values(c, vector_elements(v), v->count);
}
void mark_array(Interp* c, const void* b) {
  GeneralArray* a = const_cast<GeneralArray*>(as<GeneralArray>(b));
  mark_values(c, array_elements(a), array_total(a));
}
void mark_quasi(Interp* c, const void* b) { mark_value(c, quasi_value(as<QuasiCell>(b))); }
// The FILE handle is not a heap block, so it is left to finalize_record; the name and the next
// stream are what the heap holds.
void mark_file_stream(Interp* c, const void* b) {
  const FileStream* f = as<FileStream>(b);
  mark_block(c, f->name);
  mark_block(c, f->next);
}
void mark_condition(Interp* c, const void* b) {
  const Condition* x = as<Condition>(b);
  mark_block(c, x->name);
  mark_value(c, x->slot_a);
  mark_value(c, x->slot_b);
  mark_value(c, x->place);
  mark_value(c, x->continuation);
}
void mark_package(Interp* c, const void* b) {
  const Package* p = as<Package>(b);
  mark_block(c, p->name);
  mark_block(c, p->use_list);
  // The chains are marked through their heads: each Bind and BindList marks its next.
  if (PackageTables* t = p->tables.get()) {
    chain_for_each_head(t->binds, [c](Bind* head) { mark_block(c, head); });
    chain_for_each_head(t->cache, [c](BindList* head) { mark_block(c, head); });
  }
}
// Marking next carries the mark along the bucket chain that mark_package starts at its head. home
// is not followed from here, and dynamic_slot is an index, not a reference.
void mark_bind(Interp* c, const void* b) {
  const Bind* x = as<Bind>(b);
  mark_block(c, x->name);
  mark_block(c, x->next);
  mark_values(c, x->values, NAMESPACE_COUNT);
  // Empty buckets are passed on as null, just as the ends of chains are elsewhere in these
  // functions.
  for (ConsCell* bucket : x->properties) mark_block(c, bucket);
}
void mark_bind_list(Interp* c, const void* b) {
  const BindList* x = as<BindList>(b);
  mark_block(c, x->symbol);
  mark_block(c, x->next);
  mark_block(c, x->resolution);
}
// The foreign pointer and its destructor lie outside the heap; finalize_record deals with them.
void mark_foreign_object(Interp* c, const void* b) { mark_block(c, as<ForeignObject>(b)->cls); }
void mark_closure(Interp* c, const void* b) {
  const Closure* x = as<Closure>(b);
  mark_value(c, x->name);
  mark_block(c, x->constants);
  mark_block(c, x->parameters);
}
void mark_environment(Interp* c, const void* b) {
  Environment* e = const_cast<Environment*>(as<Environment>(b));
  mark_block(c, e->outer);
  uint32_t n = environment_count(e);
  // A single variable is packed into the block itself: its tag in bits 8-15 of the header, its
  // payload in word2. A header of 0x0500 in those bits gives tag 5. The value has to be put
  // together again before mark_value can read it. With no variables, only outer is marked.
  if (n == 1)
    mark_value(c, Value{int32_t((e->header >> 8) & 0xFF), e->word2});
  else if (n >= 2)
    mark_values(c, environment_values(e), n);
}
void mark_local_function(Interp* c, const void* b) {
  const LocalFunction* x = as<LocalFunction>(b);
  mark_block(c, x->closure);
  mark_block(c, x->environment);
}
void mark_standard_class(Interp* c, const void* b) {
  StandardClass* x = const_cast<StandardClass*>(as<StandardClass>(b));
  mark_block(c, x->name);
  mark_block(c, x->superclasses);
  for (uint32_t i = 0; i < x->slot_count; ++i) mark_block(c, class_slots(x)[i]);
  mark_block(c, x->layout);
}
void mark_generic_function(Interp* c, const void* b) {
  const GenericFunction* g = as<GenericFunction>(b);
  mark_block(c, g->lambda_list);
  mark_block(c, g->around);
  mark_block(c, g->before);
  mark_block(c, g->primary);
  mark_block(c, g->after);
  for (EffectiveMethod* e : g->cache) mark_block(c, e);
  mark_block(c, g->last);
  mark_block(c, g->previous);
}
void mark_method(Interp* c, const void* b) {
  Method* m = const_cast<Method*>(as<Method>(b));
  // In a system method extra is not a Value but two raw block addresses, so mark_value would take
  // an address for a tag. The tag half is signed and goes through uint32_t first: on a 64-bit
  // build 0x80001000 would otherwise widen to 0xFFFFFFFF80001000.
  if (m->header & METHOD_SYSTEM) {
    // word 3 the slot name, word 4 the class, for the accessor kinds
    mark_block(c, reinterpret_cast<const void*>(uintptr_t(uint32_t(m->extra.tag))));
    mark_block(c, reinterpret_cast<const void*>(uintptr_t(m->extra.payload)));
  } else {
    // Here body is the address of a heap block and extra is an ordinary Value, so each needs its
    // own mark call.
    mark_block(c, reinterpret_cast<const void*>(uintptr_t(m->body)));
    mark_value(c, m->extra);
  }
  // Names and specializers are parallel arrays with one entry per parameter, so one index serves
  // both.
  uint32_t n = method_parameter_count(m);
  for (uint32_t i = 0; i < n; ++i) {
    mark_block(c, method_names(m)[i]);
    mark_block(c, method_specializers(m)[i]);
  }
}
void mark_effective_method(Interp* c, const void* b) {
  EffectiveMethod* e = const_cast<EffectiveMethod*>(as<EffectiveMethod>(b));
  mark_block(c, e->around);
  mark_block(c, e->before);
  mark_block(c, e->primary);
  mark_block(c, e->after);
  mark_block(c, e->next);
  mark_block(c, e->reader_layout);
  // The low byte of the header is the number of class values, so a header ending in 0x03 marks
  // three of them.
  mark_values(c, effective_method_classes(e), e->header & 0xFF);
}
void mark_applicable_method(Interp* c, const void* b) {
  const ApplicableMethod* a = as<ApplicableMethod>(b);
  mark_block(c, a->method);
  mark_block(c, a->arguments);
}
void mark_instance(Interp* c, const void* b) {
  const Instance* i = as<Instance>(b);
  mark_block(c, i->cls);
  mark_block(c, i->layout);
  mark_block(c, i->extra_slots);
  mark_values(c, const_cast<Value*>(instance_values(i)), i->value_count);
}
void mark_slot(Interp* c, const void* b) {
  const Slot* s = as<Slot>(b);
  mark_block(c, s->name);
  mark_block(c, s->initargs);
  mark_block(c, s->initform);
  mark_block(c, s->accessors);
}
void mark_class_layout(Interp* c, const void* b) {
  ClassLayout* l = const_cast<ClassLayout*>(as<ClassLayout>(b));
  mark_block(c, l->package);
  // The names and the steps have separate counts, so each array needs its own loop.
  for (uint32_t k = 0; k < l->slot_count; ++k) mark_block(c, layout_names(l)[k]);
  for (uint32_t k = 0; k < l->step_count; ++k) mark_block(c, layout_steps(l)[k].slot);
}
// Marking the library matters beyond memory: a DLL record left unmarked is finalised with dlclose,
// which can unmap the code that the function calls.
void mark_library_function(Interp* c, const void* b) {
  const LibraryFunction* f = as<LibraryFunction>(b);
  mark_block(c, f->library);
  mark_block(c, f->procedure_name);
  mark_block(c, f->parameters);
  mark_block(c, f->classes);
}
void mark_dll(Interp* c, const void* b) { mark_block(c, as<DllObject>(b)->name); }
void mark_reference(Interp* c, const void* b) {
  const ReferenceBox* r = as<ReferenceBox>(b);
  mark_value(c, r->value);
  mark_block(c, r->next);
}
void mark_foreign_class(Interp* c, const void* b) {
  const ForeignClass* f = as<ForeignClass>(b);
  mark_block(c, f->name);
  mark_block(c, f->superclass);
}

// The tag plays no part in dispatch, which goes by position; it is there so that the compiler can
// check the order of the rows.
struct TypeOps {
  Tag tag;
  uint32_t (*size)(const void*);
  void (*mark)(Interp*, const void*);
};

// One row per heap tag, in heap-tag order.
constexpr TypeOps type_ops[] = {
    {TAG_FREE_CELL, size_word1, mark_free},
    {TAG_CONS, size_three, mark_cons},
    {TAG_STRING, size_word1, mark_nothing},
    {TAG_SYMBOL, size_word1, mark_symbol},
    {TAG_VECTOR, size_word1, mark_vector},
    {TAG_ARRAY, size_word1, mark_array},
    {TAG_QUASIQUOTE, size_three, mark_quasi},
    {TAG_UNQUOTE, size_three, mark_quasi},
    {TAG_UNQUOTE_SPLICING, size_three, mark_quasi},
    {TAG_STRING_STREAM, size_word1, mark_nothing},
    {TAG_FILE_STREAM, size_word1, mark_file_stream},
    {TAG_CONDITION, size_word1, mark_condition},
    {TAG_PACKAGE, size_word1, mark_package},
    {TAG_BIND, size_word1, mark_bind},
    {TAG_BIND_LIST, size_word1, mark_bind_list},
    {TAG_FOREIGN_OBJECT, size_foreign_object, mark_foreign_object},
    {TAG_FUNCTION, size_word1, mark_closure},
    {TAG_ENVIRONMENT, size_environment, mark_environment},
    {TAG_LOCAL_FUNCTION, size_three, mark_local_function},
    {TAG_STANDARD_CLASS, size_word1, mark_standard_class},
    {TAG_GENERIC_FUNCTION, size_word1, mark_generic_function},
    {TAG_METHOD, size_word1, mark_method},
    {TAG_EFFECTIVE_METHOD, size_word1, mark_effective_method},
    {TAG_APPLICABLE_METHOD, size_three, mark_applicable_method},
    {TAG_INSTANCE, size_word1, mark_instance},
    {TAG_SLOT, size_word1, mark_slot},
    {TAG_LIBRARY_FUNCTION, size_word1, mark_library_function},
    {TAG_DLL, size_dll, mark_dll},
    {TAG_REFERENCE, size_word1, mark_reference},
    {TAG_FOREIGN_CLASS, size_three, mark_foreign_class},
    {TAG_CLASS_LAYOUT, size_word1, mark_class_layout},
};
static_assert(std::size(type_ops) == HEAP_TAG_COUNT, "one row per heap tag");

// Row i must describe tag TAG_FIRST_HEAP + i: row 0 the free cell, row 1 the cons, and so on. Two
// swapped rows would compile without this check and then size and mark blocks with the wrong
// layout.
constexpr bool rows_in_tag_order() {
  for (int i = 0; i < HEAP_TAG_COUNT; ++i)
    if (type_ops[i].tag != TAG_FIRST_HEAP + i) return false;
  return true;
}
static_assert(rows_in_tag_order());

bool is_standard_handle(FILE* f) { return f == stdin || f == stdout || f == stderr; }

}  // namespace

// header_heap_tag counts from zero at TAG_FIRST_HEAP, so it indexes the table directly. There is
// no range check: the block must start with a valid header.
uint32_t size_in_words(const void* block) {
  return type_ops[header_heap_tag(*static_cast<const BlockHeader*>(block))].size(block);
}

// Handles the direct references of one block; what happens to each referenced block is up to
// mark_block and mark_value.
void mark_children(Interp* collector, const void* block) {
  type_ops[header_heap_tag(*static_cast<const BlockHeader*>(block))].mark(collector, block);
}

bool finalize_record(Interp* in, void* block) {
  // A copy taken before anything changes. The file-stream case sets STREAM_CLOSED in the record
  // and then tests this copy to learn whether the stream was still open.
  BlockHeader h = *static_cast<BlockHeader*>(block);
  switch (header_heap_tag(h) + TAG_FIRST_HEAP) {
    case TAG_STRING_STREAM: {
      StringStream* s = static_cast<StringStream*>(block);
      // The buffer goes back to the pool, and clearing the field keeps a second finalisation from
      // returning it twice.
      if (s->buffer.get()) buffer_pool_put(in, s->buffer.get());
      s->buffer.set(nullptr);
      return true;
    }
    case TAG_FILE_STREAM: {
      FileStream* f = static_cast<FileStream*>(block);
      FILE* handle = f->handle.get();
      // Closed first, handle forgotten: a failing close has nobody to report to.
      f->header |= STREAM_CLOSED;
      f->handle.set(nullptr);
      // A stream already closed must not be closed again, since fclose on a closed FILE is
      // undefined. stdin, stdout and stderr belong to the whole process and outlive any stream
      // record wrapping them.
      if (handle && !(h & STREAM_CLOSED) && !is_standard_handle(handle)) fclose(handle);
      return true;
    }
    case TAG_FOREIGN_OBJECT: {
      ForeignObject* f = static_cast<ForeignObject*>(block);
      if (f->destructor.get()) {
        // The field is cleared before the call, so the destructor runs at most once even if the
        // record is finalised again. It receives the foreign pointer, which is still in the record
        // at that point.
        auto destructor = reinterpret_cast<VniDestructor>(f->destructor.get());
        f->destructor.set(nullptr);
        destructor(in->vni_env, f->pointer.get());
      }
      return true;
    }
    case TAG_PACKAGE:
      // The bind and cache tables are storage apart from the package's own block, so reclaiming
      // the block alone would leak them.
      package_tables_free(static_cast<Package*>(block));
      return true;
    case TAG_DLL: {
      DllObject* d = static_cast<DllObject*>(block);
      // Drops this record's hold on the library; dlopen handles are reference counted, so other
      // holders keep it loaded. Clearing the handle prevents a second dlclose.
      if (d->handle.get()) dlclose(d->handle.get());
      d->handle.set(nullptr);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace vorn
