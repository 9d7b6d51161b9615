// Small helpers for the tests of names, packages, conses and conditions: interning by
// text, lookups that answer a value, and reading condition fields.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "host/embed.h"
#include "test_support.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

// Pushes the record on the value stack, so that it survives the collections of later
// allocations (every test runs with a collection at each allocation, too).
template <class Record>
inline Record* keep(Interp* in, Record* record) {
  EXPECT_EQ(stack_push(in, value_from_block(record)), 0);
  return record;
}

inline StringObject* str(Interp* in, const char* text) {
  StringObject* s = nullptr;
  EXPECT_EQ(intern_string(in, text, &s), 0);
  return s;
}

inline Symbol* sym(Interp* in, const char* text, bool keyword = false) {
  Symbol* s = nullptr;
  EXPECT_EQ(intern_symbol_text(in, text, keyword, &s), 0);
  return s;
}

// A symbol of several components, such as a:b (written {"a", "b"}).
inline Symbol* qualified(Interp* in, std::initializer_list<const char*> parts, bool keyword = false) {
  uint32_t depth = stack_depth(in);
  uint32_t builder;
  EXPECT_EQ(list_builder_begin(in, &builder), 0);
  for (const char* p : parts) EXPECT_EQ(list_builder_append(in, builder, string_value(str(in, p))), 0);
  Value list = list_builder_list(in, builder);
  Symbol* s = nullptr;
  EXPECT_EQ(intern_symbol(in, list, keyword, &s), 0);
  stack_set_depth(in, depth);
  return s;
}

inline std::string text_of(const StringObject* s) { return s ? std::string(string_bytes(s), string_length(s)) : "<none>"; }

// The Bind that the symbol answers with in namespace ns of package p, or null.
inline Bind* lookup(Interp* in, Package* p, Symbol* s, int ns) {
  BindList* list = nullptr;
  EXPECT_EQ(resolve_symbol(in, p, s, &list), 0);
  return list ? bind_lookup(list, ns, p) : nullptr;
}

inline Condition* pending_condition(Interp* in) {
  Value e = exit_get(in);
  return e.tag == TAG_CONDITION ? record_of<Condition>(e) : nullptr;
}

inline std::string condition_name(Interp* in) {
  Condition* c = pending_condition(in);
  return c ? text_of(c->name) : "<no condition>";
}

inline bool same(Value a, Value b) { return value_same(a, b); }

// Runs body(context, index) on `threads` host threads, each in a context attached to the
// interpreter, all starting together. The main context waits outside Lisp meanwhile, so
// collections started by the others can proceed. Returns the number of bodies that
// reported failure (returned false).
inline int run_in_contexts(VornVm* vm, Interp* main, int threads, const std::function<bool(Interp*, int)>& body) {
  std::vector<Interp*> contexts;
  for (int t = 0; t < threads; ++t) {
    VniEnv* env = vm->operations->attach_context(vm);
    if (env == nullptr) return threads;
    contexts.push_back(env_interp(env));
  }
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  auto work = [&](int t) {
    Interp* k = contexts[t];
    interp_enter_lisp(k);
    ready.fetch_add(1);
    // Waiting at a safe point, so that a collection by another context can proceed.
    while (ready.load() < threads)
      if (check_interrupt(k)) failures.fetch_add(1);
    if (!body(k, t)) failures.fetch_add(1);
    interp_leave_lisp(k);
  };
  interp_leave_lisp(main);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (std::thread& th : pool) th.join();
  interp_enter_lisp(main);
  for (Interp* k : contexts) vm->operations->detach_context(vm, k->vni_env);
  return failures.load();
}

}  // namespace vorn
