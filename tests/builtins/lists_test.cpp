// The list primitives called as compiled code calls them: results, the object each
// error reports, immutable literals, the mapping protocol, long and circular lists.
#include <gtest/gtest.h>

#include "builtins/primitive_harness.h"
#include "builtins/support.h"

namespace vorn {
namespace {

using ListPrimitiveTest = PrimitiveTest;

TEST_F(ListPrimitiveTest, ConsCarCdrAndPredicates) {
  Value pair = list({i(1), i(2)});
  EXPECT_EQ(run(PRIM_CAR, {pair}), "1");
  EXPECT_EQ(run(PRIM_CDR, {pair}), "(2)");
  EXPECT_EQ(run(PRIM_CONS, {i(1), i(2)}), "(1 . 2)");
  EXPECT_EQ(run(PRIM_CONS, {pair, NIL_VALUE}), "((1 2))");
  for (int p : {PRIM_CAR, PRIM_CDR}) {
    for (Value bad : {NIL_VALUE, i(3), str("ab")}) {
      EXPECT_EQ(run(p, {bad}), "!domain-error");
      EXPECT_EQ(error_expected_class(), CLASS_CONS);
      EXPECT_TRUE(value_same(error_object(), bad));
    }
  }
  const struct {
    int primitive;
    const char* on_nil;
    const char* on_cons;
    const char* on_atom;
  } predicates[] = {
      {PRIM_CONSP, "nil", "t", "nil"},
      {PRIM_NULL, "t", "nil", "nil"},
      {PRIM_LISTP, "t", "t", "nil"},
  };
  for (const auto& p : predicates) {
    EXPECT_EQ(run(p.primitive, {NIL_VALUE}), p.on_nil);
    EXPECT_EQ(run(p.primitive, {pair}), p.on_cons);
    EXPECT_EQ(run(p.primitive, {i(0)}), p.on_atom);
  }
}

TEST_F(ListPrimitiveTest, SetCarAndSetCdrStoreAndReturnTheObject) {
  Value l = list({i(2), i(3)});
  EXPECT_EQ(run(PRIM_SET_CAR, {i(1), l}), "1");
  EXPECT_EQ(text(l), "(1 3)");
  EXPECT_EQ(run(PRIM_SET_CDR, {i(9), l}), "9");
  EXPECT_EQ(text(l), "(1 . 9)");
  for (int p : {PRIM_SET_CAR, PRIM_SET_CDR}) {
    EXPECT_EQ(run(p, {i(1), NIL_VALUE}), "!domain-error");
    EXPECT_EQ(error_expected_class(), CLASS_CONS);
    EXPECT_TRUE(value_is_nil(error_object()));
    Value lit = literal(list({i(2)}));
    EXPECT_EQ(run(p, {i(1), lit}), "!immutable-object");
    EXPECT_EQ(text(lit), "(2)");
  }
}

TEST_F(ListPrimitiveTest, CreateListAndList) {
  EXPECT_EQ(run(PRIM_CREATE_LIST, {i(3)}), "(nil nil nil)");
  EXPECT_EQ(run(PRIM_CREATE_LIST, {i(2), ch('a')}), "(#\\a #\\a)");
  EXPECT_EQ(run(PRIM_CREATE_LIST, {i(0), i(1)}), "nil");
  Value shared = list({i(1)});
  Value made;
  ASSERT_EQ(call(PRIM_CREATE_LIST, {i(2), shared}, &made), 0);
  EXPECT_TRUE(value_same(car(made), shared) && value_same(car(cdr(made)), shared));
  for (Value bad : {i(-1), NIL_VALUE, make_float(2.0f)}) {
    EXPECT_EQ(run(PRIM_CREATE_LIST, {bad}), "!domain-error");
    EXPECT_EQ(error_expected_class(), CLASS_INTEGER);
    EXPECT_TRUE(value_same(error_object(), bad));
  }
  EXPECT_EQ(run(PRIM_CREATE_LIST, {}), "!arity-error");
  EXPECT_EQ(run(PRIM_CREATE_LIST, {i(1), i(2), i(3)}), "!arity-error");

  EXPECT_EQ(run(PRIM_LIST, {}), "nil");  // pushed: the harness checks the depth
  EXPECT_EQ(run(PRIM_LIST, {i(1)}), "(1)");
  EXPECT_EQ(run(PRIM_LIST, {i(1), shared, str("s")}), "(1 (1) \"s\")");
}

// More conses than the address space holds were once attempted one by one, running
// collections over a growing heap until memory ran out.
TEST_F(ListPrimitiveTest, CreateListRefusesCountsNoHeapCanHold) {
  EXPECT_EQ(run(PRIM_CREATE_LIST, {i(2147483647)}), "!storage-exhausted");
  EXPECT_TRUE(value_same(exit_get(in), prepared_condition_storage_exhausted()));
}

TEST_F(ListPrimitiveTest, ReverseCopiesAndNreverseLeavesItsArgument) {
  for (int p : {PRIM_REVERSE, PRIM_NREVERSE}) {
    Value l = literal(list({i(1), i(2), i(3)}));
    Value r;
    ASSERT_EQ(call(p, {l}, &r), 0);
    EXPECT_EQ(text(r), "(3 2 1)");
    EXPECT_EQ(text(l), "(1 2 3)");
    EXPECT_FALSE(block_is_immutable(record_of<void>(r)));
    EXPECT_EQ(run(p, {NIL_VALUE}), "nil");
    Value d = dotted({i(1), i(2)}, i(3));
    EXPECT_EQ(run(p, {d}), "!domain-error");
    EXPECT_EQ(error_expected_class(), CLASS_LIST);
    EXPECT_TRUE(value_same(error_object(), d));
    EXPECT_EQ(run(p, {i(4)}), "!domain-error");
  }
}

TEST_F(ListPrimitiveTest, AppendCopiesAllButTheLast) {
  Value tail = list({i(3)});
  Value first = literal(list({i(1), i(2)}));
  Value r;
  ASSERT_EQ(call(PRIM_APPEND, {first, tail}, &r), 0);
  EXPECT_EQ(text(r), "(1 2 3)");
  EXPECT_TRUE(value_same(cdr(cdr(r)), tail));    // the last argument is shared
  EXPECT_FALSE(value_same(r, first));            // the others are copied
  ASSERT_EQ(call(PRIM_APPEND, {NIL_VALUE, NIL_VALUE, tail}, &r), 0);
  EXPECT_TRUE(value_same(r, tail));
  Value dotted_last = dotted({i(1)}, i(2));
  ASSERT_EQ(call(PRIM_APPEND, {NIL_VALUE, dotted_last}, &r), 0);
  EXPECT_TRUE(value_same(r, dotted_last));
  EXPECT_EQ(run(PRIM_APPEND, {}), "nil");
  EXPECT_EQ(run(PRIM_APPEND, {list({i(1)}), list({i(2)}), list({i(3), i(4)})}), "(1 2 3 4)");

  const struct {
    std::vector<Value> args;
    Value object;
  } errors[] = {
      {{dotted({i(1)}, i(2)), list({i(3)})}, i(2)},   // a dotted argument: its tail
      {{NIL_VALUE, i(5)}, i(5)},                        // a last argument that is no list
      {{i(5), i(6)}, i(5)},                             // the first offender
      {{list({i(1)}), str("x"), i(6)}, NIL_VALUE},      // object checked below
      {{i(7)}, i(7)},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(run(PRIM_APPEND, e.args), "!domain-error");
    EXPECT_EQ(error_expected_class(), CLASS_LIST);
    if (!value_is_nil(e.object)) EXPECT_TRUE(value_same(error_object(), e.object)) << text(error_object());
    else EXPECT_EQ(error_object().tag, TAG_STRING);
  }
}

TEST_F(ListPrimitiveTest, MemberAndAssocCompareWithEql) {
  Value f = make_float(2.0f);
  Value l = list({i(2), f, i(4)});
  EXPECT_EQ(run(PRIM_MEMBER, {f, l}), "(2.0 4)");
  EXPECT_EQ(run(PRIM_MEMBER, {i(4), l}), "(4)");
  EXPECT_EQ(run(PRIM_MEMBER, {i(5), l}), "nil");
  EXPECT_EQ(run(PRIM_MEMBER, {i(1), dotted({i(2)}, i(3))}), "nil");
  EXPECT_EQ(run(PRIM_MEMBER, {i(3), dotted({i(2)}, i(3))}), "nil");  // the tail is no element
  EXPECT_EQ(run(PRIM_MEMBER, {ch('a'), list({ch('b'), ch('a')})}), "(#\\a)");
  EXPECT_EQ(run(PRIM_MEMBER, {i(1), i(1)}), "!domain-error");
  EXPECT_EQ(error_expected_class(), CLASS_LIST);

  Value b = list({t(), i(2)});
  Value alist = list({list({i(1)}), b});
  EXPECT_EQ(run(PRIM_ASSOC, {t(), alist}), "(t 2)");
  EXPECT_EQ(run(PRIM_ASSOC, {i(9), alist}), "nil");
  EXPECT_EQ(run(PRIM_ASSOC, {i(1), dotted({list({i(1)})}, i(5))}), "(1)");  // found before the tail
  const struct {
    Value key;
    Value alist;
    Value object;
  } errors[] = {
      {i(1), i(3), i(3)},
      {i(9), list({list({i(1)}), t()}), t()},             // an element that is not a cons
      {i(9), list({NIL_VALUE}), NIL_VALUE},               // nil is not a cons either
  };
  for (const auto& e : errors) {
    EXPECT_EQ(run(PRIM_ASSOC, {e.key, e.alist}), "!domain-error");
    EXPECT_EQ(error_expected_class(), CLASS_LIST);
    EXPECT_TRUE(value_same(error_object(), e.object));
  }
  Value d = dotted({list({i(1)})}, i(5));
  EXPECT_EQ(run(PRIM_ASSOC, {i(9), d}), "!domain-error");
  EXPECT_TRUE(value_same(error_object(), d));
}

TEST_F(ListPrimitiveTest, MappingFunctions) {
  Value a = list({i(1), i(2), i(3)});
  Value b = list({i(10), i(20)});
  const struct {
    int primitive;
    std::vector<Value> args;
    const char* result;
  } cases[] = {
      {PRIM_MAPCAR, {fn(PRIM_CONS), a, b}, "((1 . 10) (2 . 20))"},
      {PRIM_MAPCAR, {fn(PRIM_CAR), NIL_VALUE}, "nil"},
      {PRIM_MAPCAR, {fn(PRIM_CAR), dotted({list({i(1)}), list({i(2)})}, i(3))}, "(1 2)"},
      {PRIM_MAPCAR, {fn(PRIM_LIST), a}, "((1) (2) (3))"},
      {PRIM_MAPLIST, {fn(PRIM_LENGTH), a}, "(3 2 1)"},
      {PRIM_MAPLIST, {fn(PRIM_CONS), a, b}, "(((1 2 3) 10 20) ((2 3) 20))"},
      {PRIM_MAPC, {fn(PRIM_CONS), a, NIL_VALUE}, "(1 2 3)"},
      {PRIM_MAPL, {fn(PRIM_LENGTH), a}, "(1 2 3)"},
      {PRIM_MAPCAN, {fn(PRIM_LIST), a, b}, "(1 10 2 20)"},
      {PRIM_MAPCAN, {fn(PRIM_CDR), list({list({i(1), i(2)}), list({i(3)}), list({i(4), i(5)})})}, "(2 5)"},
      {PRIM_MAPCAN, {fn(PRIM_NULL), list({i(1), i(2)})}, "nil"},
      {PRIM_MAPCON, {fn(PRIM_LIST), a}, "((1 2 3) (2 3) (3))"},
      {PRIM_MAPCAN, {fn(PRIM_CAR), list({list({i(5)})})}, "5"},  // a lone atom result stands
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.primitive, c.args), c.result) << primitive_table[c.primitive].name;
  EXPECT_EQ(text(a), "(1 2 3)");
  Value r;
  ASSERT_EQ(call(PRIM_MAPC, {fn(PRIM_CAR), a, NIL_VALUE}, &r), 0);
  EXPECT_TRUE(value_same(r, a));  // mapc returns the first list itself
}

TEST_F(ListPrimitiveTest, MappingErrors) {
  for (int p : {PRIM_MAPCAR, PRIM_MAPC, PRIM_MAPCAN, PRIM_MAPLIST, PRIM_MAPL, PRIM_MAPCON}) {
    const char* name = primitive_table[p].name;
    EXPECT_EQ(run(p, {fn(PRIM_CAR)}), "!arity-error") << name;
    EXPECT_EQ(run(p, {fn(PRIM_CAR), i(5)}), "!domain-error") << name;
    EXPECT_EQ(error_expected_class(), CLASS_LIST);
    EXPECT_TRUE(value_same(error_object(), i(5)));
    // The function is not examined until it is called, and not called at all here.
    EXPECT_EQ(run(p, {i(7), NIL_VALUE}), "nil") << name;
    EXPECT_EQ(run(p, {i(7), list({i(1)})}), "!domain-error") << name;
    EXPECT_EQ(error_expected_class(), CLASS_FUNCTION);
    // After one completed iteration any atom ends the mapping.
    EXPECT_NE(run(p, {fn(PRIM_LIST), dotted({i(1)}, i(2))}).substr(0, 1), "!") << name;
  }
  // Joining onto an atom result, or onto a literal, fails at the next iteration.
  EXPECT_EQ(run(PRIM_MAPCAN, {fn(PRIM_CAR), list({list({i(5)}), list({i(6)})})}), "!domain-error");
  EXPECT_TRUE(value_same(error_object(), i(5)));
  EXPECT_EQ(run(PRIM_MAPCAN, {fn(PRIM_CAR), list({list({list({i(1)})}), list({i(6)})})}), "!domain-error");
  EXPECT_TRUE(value_same(error_object(), i(6)));
  Value lit = literal(list({i(1)}));
  EXPECT_EQ(run(PRIM_MAPCAN, {fn(PRIM_CAR), list({list({lit}), list({list({i(2)})})})}), "!immutable-object");
  EXPECT_EQ(text(lit), "(1)");
}

// Results once stayed on the value stack until the end, so a list of about 16,000
// elements overflowed it with an uncatchable stack-overflow.
TEST_F(ListPrimitiveTest, MapcarAndMaplistOfLongListsUseOneSlot) {
  // The point is the stack, not the collector: a full collection per cons would make
  // this slow under GC stress, which the shorter round below still covers.
  bool stress = vm()->gc_stress;
  vm()->gc_stress = false;
  Value long_list;
  ASSERT_EQ(call(PRIM_CREATE_LIST, {i(20000), i(0)}, &long_list), 0);
  keep(long_list);
  for (int p : {PRIM_MAPCAR, PRIM_MAPLIST}) {
    Value r;
    ASSERT_EQ(call(p, {fn(PRIM_CONSP), long_list}, &r), 0) << error_name();
    EXPECT_EQ(list_length(r), 20000u);
  }
  vm()->gc_stress = stress;
  Value r;
  ASSERT_EQ(call(PRIM_MAPCAR, {fn(PRIM_LIST), range(0, 300)}, &r), 0);
  keep(r);
  EXPECT_EQ(list_length(r), 300u);
  EXPECT_EQ(text(car(cdr(r))), "(1)");
}

// Walks of a circular list never ended (only SIGINT could stop them): now each one
// refuses the circle with the domain-error <list> it gives an improper list, reporting
// the argument.
TEST_F(ListPrimitiveTest, CircularListWalksSignalDomainError) {
  Value ring = list({i(1), i(2), i(3)});
  cons_set_cdr(record_of<ConsCell>(cdr(cdr(ring))), ring);
  Value entries = list({list({i(1)}), list({i(2)})});
  cons_set_cdr(record_of<ConsCell>(cdr(entries)), entries);
  const struct {
    int primitive;
    std::vector<Value> args;
    Value reported;
  } cases[] = {
      {PRIM_LENGTH, {ring}, ring},
      {PRIM_MEMBER, {i(9), ring}, ring},
      {PRIM_REVERSE, {ring}, ring},
      {PRIM_NREVERSE, {ring}, ring},
      {PRIM_APPEND, {ring, NIL_VALUE}, ring},
      {PRIM_MAPC, {fn(PRIM_CONSP), ring}, ring},
      {PRIM_MAPCAR, {fn(PRIM_CONSP), ring}, ring},
      {PRIM_MAPCAN, {fn(PRIM_NULL), ring}, ring},
      {PRIM_MAPCAR, {fn(PRIM_CONS), ring, ring}, ring},
      {PRIM_ASSOC, {i(9), entries}, entries},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.primitive, c.args), "!domain-error") << primitive_table[c.primitive].name;
    EXPECT_EQ(error_expected_class(), CLASS_LIST);
    EXPECT_TRUE(value_same(error_object(), c.reported)) << primitive_table[c.primitive].name;
  }
  // One list that ends is enough for the mapping to end.
  EXPECT_EQ(run(PRIM_MAPCAR, {fn(PRIM_CONS), ring, list({i(7), i(8), i(9), i(10)})}),
            "((1 . 7) (2 . 8) (3 . 9) (1 . 10))");
}

// Long walks can still be stopped with SIGINT: a long proper list, and elt with an
// index far beyond a circular list's cells.
TEST_F(ListPrimitiveTest, LongListWalksAreInterruptible) {
  bool stress = vm()->gc_stress;
  vm()->gc_stress = false;  // the copying walks allocate thousands of cells first
  Value ring = list({i(1), i(2), i(3)});
  cons_set_cdr(record_of<ConsCell>(cdr(cdr(ring))), ring);
  Value long_list = range(0, 3 * int32_t(WALK_POLL_INTERVAL));
  Value entries;  // ((0) (1) ...)
  ASSERT_EQ(call(PRIM_MAPCAR, {fn(PRIM_LIST), long_list}, &entries), 0);
  keep(entries);
  const struct {
    int primitive;
    std::vector<Value> args;
  } cases[] = {
      {PRIM_LENGTH, {long_list}},
      {PRIM_MEMBER, {i(-1), long_list}},
      {PRIM_REVERSE, {long_list}},
      {PRIM_NREVERSE, {long_list}},
      {PRIM_APPEND, {long_list, NIL_VALUE}},
      {PRIM_ASSOC, {i(-1), entries}},
      {PRIM_ELT, {ring, i(2000000000)}},
  };
  for (const auto& c : cases) {
    interrupt_flag_raise();
    EXPECT_EQ(run(c.primitive, c.args), "!interrupt") << primitive_table[c.primitive].name;
    EXPECT_FALSE(interrupt_flag_get());
  }
  vm()->gc_stress = stress;
  interrupt_flag_clear();
}

}  // namespace
}  // namespace vorn
