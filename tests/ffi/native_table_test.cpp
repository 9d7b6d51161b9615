// The native-interface table as a host thread sees it: references, the pending-exception
// guard, names, typed access, calls, evaluation and packages.
#include "host/native_table.h"

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/class_bits.h"
#include "ffi/ffi_test_support.h"
#include "host/reference.h"
#include "host/toplevel.h"
#include "types/intern.h"

namespace vorn {
namespace {

class NativeTableTest : public FfiTest {
 protected:
  Value value(VniRef r) { return deref(reinterpret_cast<ReferenceBox*>(r)); }
  ReferenceBox* box(VniRef r) { return reinterpret_cast<ReferenceBox*>(r); }
  // The innermost local frame's chain, as a value.
  Value innermost_frame() { return car(in->local_ref_frames); }
  Bind* bind_in(Package* p, const char* name) {
    StringObject* s;
    EXPECT_EQ(intern_string(in, name, &s), 0);
    return find_bind(p, s);
  }
  // Leaves a domain-error pending, as a failing table function does.
  void make_exception_pending() {
    vni->get_integer(env, vni->new_string(env, "not an integer"));
    ASSERT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  }
};

TEST_F(NativeTableTest, VersionAndVm) {
  EXPECT_EQ(vni->get_version(env), 0x00010001);
  EXPECT_EQ(vni->get_vm(env), in->vm->vm_handle);
  EXPECT_EQ(native_function_table(), env->functions);
}

// While an exception is pending a guarded function returns null (or 0) at once: it makes
// no reference, reads no name, sets nothing, and leaves the exception as it was.
TEST_F(NativeTableTest, GuardedFunctionsDoNothingWhileAnExceptionIsPending) {
  VniRef five = vni->new_integer(env, 5);
  VniRef text = vni->new_string(env, "abc");
  VniRef sym = vni->new_symbol(env, "guard-probe");
  VniRef car_fn = vni->get_function(env, "car");
  ASSERT_TRUE(five && text && sym && car_fn);
  make_exception_pending();
  Value pending = exit_get(in);
  Value frame = innermost_frame();
  uint32_t depth = stack_depth(in);

  const std::function<bool()> calls[] = {
      [&] { return vni->get_variable(env, "t") == nullptr; },
      [&] { vni->set_variable(env, "guard-probe", five); return true; },
      [&] { return vni->get_function(env, "car") == nullptr; },
      [&] { return vni->get_dynamic(env, "guard-probe") == nullptr; },
      [&] { vni->set_dynamic(env, "guard-probe", five); return true; },
      [&] { return vni->get_class(env, "<integer>") == nullptr; },
      [&] { return vni->new_integer(env, 1) == nullptr; },
      [&] { return vni->get_integer(env, five) == 0; },
      [&] { return vni->new_float(env, 1.0f) == nullptr; },
      [&] { return vni->get_float(env, five) == 0.0f; },
      [&] { return vni->new_character(env, 'a') == nullptr; },
      [&] { return vni->get_character(env, five) == 0; },
      [&] { return vni->new_string(env, "x") == nullptr; },
      [&] { return vni->get_string_chars(env, text) == nullptr; },
      [&] { return vni->new_symbol(env, "x") == nullptr; },
      [&] { return vni->get_symbol_name(env, sym) == nullptr; },
      [&] { return vni->new_foreign_object(env, nullptr, nullptr) == nullptr; },
      [&] { return vni->get_foreign_pointer(env, five) == nullptr; },
      [&] { return vni->call_function(env, car_fn, five) == nullptr; },
      [&] { return vni->apply_function(env, car_fn, five) == nullptr; },
      [&] { vni->throw_to(env, five, five); return true; },
      [&] { return vni->is_instance_of(env, "<integer>", five) == nullptr; },
      [&] { return vni->convert_to(env, five, "<float>") == nullptr; },
      [&] { return vni->load_file(env, "/nonexistent") == 0; },
      [&] { return vni->eval_ref(env, five) == nullptr; },
      [&] { vni->in_package(env, ":guard-probe-package"); return true; },
      [&] { return eval_to_ref("(setq x 1)") == nullptr; },
      [&] { return vni->new_foreign_object_of_class(env, nullptr, nullptr, "<foreign-object>") == nullptr; },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_TRUE(calls[i]()) << "call " << i;
    EXPECT_TRUE(value_same(exit_get(in), pending)) << "call " << i;
    EXPECT_TRUE(value_same(innermost_frame(), frame)) << "call " << i << " made a reference";
    EXPECT_EQ(stack_depth(in), depth) << "call " << i;
  }
  EXPECT_EQ(current_package_get(in), islisp_package());
  Bind* probe = bind_in(islisp_package(), "guard-probe");
  if (probe != nullptr) {
    EXPECT_EQ(bind_get(probe, NS_VARIABLE).tag, TAG_UNBOUND);
    EXPECT_EQ(bind_get(probe, NS_DYNAMIC).tag, TAG_UNBOUND);
  }
}

TEST_F(NativeTableTest, ExceptionsCanBeReadAndClearedWhilePending) {
  make_exception_pending();
  VniRef e = vni->exception_occurred(env);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(value_same(value(e), exit_get(in)));
  VniRef global = vni->new_global_ref(env, e);
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(in->global_refs, box(global));
  vni->delete_global_ref(env, global);
  EXPECT_NE(in->global_refs, box(global));
  vni->exception_clear(env);
  EXPECT_FALSE(exit_pending(in));
  EXPECT_EQ(vni->exception_occurred(env), nullptr);
}

// An exit marker pending (an interrupt that arrived during a callback) used to be handed
// out as it was, and native code could pass the marker on into Lisp. It is handed out as
// the string naming it, and stays pending as it was.
TEST_F(NativeTableTest, ExceptionOccurredNeverHandsOutAnExitMarker) {
  struct Case {
    Value marker;
    const char* name;
  } cases[] = {{EXIT_INTERRUPT, "user-interrupt"}, {EXIT_END_OF_STREAM, "end-of-stream"},
               {EXIT_IGNORE_ERRORS, "ignore-errors"}};
  for (const Case& k : cases) {
    exit_set(in, k.marker);
    VniRef e = vni->exception_occurred(env);
    ASSERT_NE(e, nullptr) << k.name;
    ASSERT_EQ(value(e).tag, TAG_STRING) << k.name;
    EXPECT_STREQ(string_bytes(record_of<StringObject>(value(e))), k.name);
    EXPECT_TRUE(value_same(exit_get(in), k.marker)) << k.name;
    vni->exception_clear(env);
  }
}

TEST_F(NativeTableTest, GlobalReferencesKeepTheirValuesUntilDeleted) {
  Value fresh;
  ASSERT_EQ(make_string(in, 3, 'z', &fresh), 0);
  VniRef local = FfiTest::local(fresh);
  VniRef global = vni->new_global_ref(env, local);
  vni->delete_local_ref(env, local);
  ASSERT_EQ(gc_collect(in->vm, in), 0);
  EXPECT_TRUE(is_marked(in, record_of<StringObject>(value(global))));
  EXPECT_STREQ(vni->get_string_chars(env, global), "zzz");
  vni->delete_global_ref(env, global);
  for (ReferenceBox* b = in->global_refs; b; b = b->next) EXPECT_NE(b, box(global));
  vni->delete_global_ref(env, global);  // a box not found is ignored
}

// A deleted reference handed back to the table used to be read as if it were live: its
// box could hold anything once collected. Every function that reads a reference refuses
// a dead one with a simple-error naming the function, and does nothing else.
TEST_F(NativeTableTest, DeletedReferencesAreRefusedByName) {
  VniRef car_fn = vni->get_function(env, "car");
  VniRef list = integer_list({1, 2});
  VniRef tag = vni->new_symbol(env, "a-tag");
  VniRef gone = vni->new_integer(env, 9);
  VniRef gone_global = vni->new_global_ref(env, list);
  vni->delete_local_ref(env, gone);
  vni->delete_global_ref(env, gone_global);
  struct Case {
    const char* function;
    std::function<void()> call;
  } cases[] = {
      {"get_integer", [&] { EXPECT_EQ(vni->get_integer(env, gone), 0); }},
      {"get_string_chars", [&] { EXPECT_EQ(vni->get_string_chars(env, gone), nullptr); }},
      {"new_global_ref", [&] { EXPECT_EQ(vni->new_global_ref(env, gone), nullptr); }},
      {"set_variable", [&] { vni->set_variable(env, "stale-probe", gone); }},
      {"call_function", [&] { EXPECT_EQ(vni->call_function(env, car_fn, gone_global), nullptr); }},
      {"call_function", [&] { EXPECT_EQ(vni->call_function(env, gone, list), nullptr); }},
      {"apply_function", [&] { EXPECT_EQ(vni->apply_function(env, car_fn, gone_global), nullptr); }},
      {"throw_to", [&] { vni->throw_to(env, tag, gone); }},
      {"eval_ref", [&] { EXPECT_EQ(vni->eval_ref(env, gone), nullptr); }},
  };
  ASSERT_EQ(gc_collect(in->vm, in), 0);
  for (const Case& k : cases) {
    k.call();
    ASSERT_EQ(pending_error(), "simple-error") << k.function;
    const Condition* c = record_of<Condition>(in->exit_state);
    ASSERT_EQ(c->slot_b.tag, TAG_CONS);
    Value name = car(c->slot_b);
    ASSERT_EQ(name.tag, TAG_STRING);
    EXPECT_STREQ(string_bytes(record_of<StringObject>(name)), k.function);
    exit_clear(in);
  }
  EXPECT_EQ(vni->get_variable(env, "stale-probe"), nullptr);
  exit_clear(in);
  // The live references around them still work.
  EXPECT_EQ(vni->get_integer(env, vni->call_function(env, car_fn, list)), 1) << pending_error();
}

TEST_F(NativeTableTest, DeletingALocalReferenceOutsideTheInnermostFrameChangesNothing) {
  VniRef outer = vni->new_integer(env, 1);
  ASSERT_EQ(ref_frame_push(in), 0);
  VniRef inner = vni->new_integer(env, 2);
  Value frame = innermost_frame();
  vni->delete_local_ref(env, outer);
  EXPECT_TRUE(value_same(innermost_frame(), frame));
  vni->delete_local_ref(env, inner);
  EXPECT_TRUE(value_same(innermost_frame(), NIL_VALUE));
  ref_frame_pop(in);
  EXPECT_EQ(box(outer), record_of<ReferenceBox>(innermost_frame())) << "still in its own frame";
}

TEST_F(NativeTableTest, ValuesRoundTrip) {
  EXPECT_EQ(vni->get_integer(env, vni->new_integer(env, -123456)), -123456);
  EXPECT_EQ(vni->get_float(env, vni->new_float(env, 2.5f)), 2.5f);
  EXPECT_EQ(vni->get_character(env, vni->new_character(env, 0xE9)), 0xE9);
  VniRef s = vni->new_string(env, "hello");
  EXPECT_STREQ(vni->get_string_chars(env, s), "hello");
  EXPECT_TRUE(block_is_immutable(record_of<StringObject>(value(s))));
  EXPECT_EQ(value(s).payload, value(vni->new_string(env, "hello")).payload) << "interned";
  EXPECT_STREQ(vni->get_symbol_name(env, vni->new_symbol(env, "Mixed-Case")), "mixed-case");
  EXPECT_TRUE(value_same(value(vni->new_symbol(env, "nil")), NIL_VALUE)) << "the symbol nil is the empty list";
  EXPECT_STREQ(vni->get_symbol_name(env, vni->new_symbol(env, "nil")), "nil");
  EXPECT_STREQ(vni->get_symbol_name(env, vni->new_symbol(env, ":system:x")), ":system:x");
  EXPECT_FALSE(exit_pending(in)) << pending_error();
}

// Codes outside 0..255 were wrapped to their low 8 bits, so 300 made the comma.
TEST_F(NativeTableTest, NewCharacterRefusesCodesOutsideAByte) {
  for (int32_t code : {256, 300, -1, INT32_MIN}) {
    exit_clear(in);
    EXPECT_EQ(vni->new_character(env, code), nullptr) << code;
    ASSERT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR)) << code;
    Condition* cond = record_of<Condition>(exit_get(in));
    EXPECT_TRUE(value_same(cond->slot_a, make_built_in_class(CLASS_CHARACTER))) << code;
    EXPECT_TRUE(value_same(cond->slot_b, make_integer(code))) << code;
  }
  exit_clear(in);
  EXPECT_EQ(vni->get_character(env, vni->new_character(env, 255)), 255);
  EXPECT_EQ(vni->get_character(env, vni->new_character(env, 0)), 0);
}

struct WrongType {
  const char* what;
  std::function<void(const VniFunctions*, VniEnv*, VniRef)> read;
  uint32_t expected;
};

TEST_F(NativeTableTest, TypedAccessRejectsOtherTypes) {
  using F = const VniFunctions*;
  const WrongType cases[] = {
      {"integer", [](F f, VniEnv* e, VniRef r) { EXPECT_EQ(f->get_integer(e, r), 0); }, CLASS_INTEGER},
      {"float", [](F f, VniEnv* e, VniRef r) { EXPECT_EQ(f->get_float(e, r), 0.0f); }, CLASS_FLOAT},
      {"character", [](F f, VniEnv* e, VniRef r) { EXPECT_EQ(f->get_character(e, r), 0); }, CLASS_CHARACTER},
      {"string", [](F f, VniEnv* e, VniRef r) { EXPECT_EQ(f->get_string_chars(e, r), nullptr); }, CLASS_STRING},
      {"symbol", [](F f, VniEnv* e, VniRef r) { EXPECT_EQ(f->get_symbol_name(e, r), nullptr); }, CLASS_SYMBOL},
      {"foreign object", [](F f, VniEnv* e, VniRef r) { EXPECT_EQ(f->get_foreign_pointer(e, r), nullptr); },
       CLASS_FOREIGN_OBJECT},
  };
  for (const WrongType& c : cases) {
    exit_clear(in);
    VniRef list = integer_list({1, 2});
    c.read(vni, env, list);
    ASSERT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR)) << c.what;
    Condition* cond = record_of<Condition>(exit_get(in));
    EXPECT_TRUE(value_same(cond->slot_a, make_built_in_class(c.expected))) << c.what;
    EXPECT_TRUE(value_same(cond->slot_b, value(list))) << c.what;
  }
}

TEST_F(NativeTableTest, NamesReadLikeSource) {
  VniRef five = vni->new_integer(env, 5);
  vni->set_variable(env, "Native-Var", five);
  EXPECT_EQ(vni->get_integer(env, vni->get_variable(env, "native-var")), 5) << pending_error();
  EXPECT_EQ(value(vni->get_function(env, "car")).tag, TAG_PRIMITIVE_FUNCTION);
  EXPECT_TRUE(value_same(value(vni->get_class(env, "<integer>")), make_built_in_class(CLASS_INTEGER)));
  EXPECT_EQ(vni->get_variable(env, "no-such-native-var"), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_UNDEFINED_ENTITY));
  exit_clear(in);
  EXPECT_EQ(vni->get_variable(env, "(not a name)"), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  exit_clear(in);
  vni->set_dynamic(env, "*native-dyn*", five);
  EXPECT_EQ(vni->get_integer(env, vni->get_dynamic(env, "*native-dyn*")), 5) << pending_error();
  EXPECT_EQ(vni->get_dynamic(env, "*unset-native-dyn*"), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_UNDEFINED_ENTITY));
}

// A name text must be exactly one symbol. Trailing text ("car cdr" used to find car),
// an empty or blank text, an unfinished or non-symbol datum, and a null text are domain
// errors whose object is the text itself, whichever table function reads the name; a bad
// name binds, switches and makes nothing.
TEST_F(NativeTableTest, NamesMustBeExactlyOneSymbol) {
  VniRef five = vni->new_integer(env, 5);
  Package* package = current_package_get(in);
  const std::function<void(const char*)> readers[] = {
      [&](const char* n) { EXPECT_EQ(vni->get_function(env, n), nullptr); },
      [&](const char* n) { EXPECT_EQ(vni->get_variable(env, n), nullptr); },
      [&](const char* n) { vni->set_variable(env, n, five); },
      [&](const char* n) { EXPECT_EQ(vni->get_class(env, n), nullptr); },
      [&](const char* n) { EXPECT_EQ(vni->new_symbol(env, n), nullptr); },
      [&](const char* n) { EXPECT_EQ(vni->is_instance_of(env, n, five), nullptr); },
      // A null name is in_package's way to the root package, so it is left out there.
      [&](const char* n) {
        if (n) vni->in_package(env, n);
        else vni->get_dynamic(env, n);
      },
  };
  const char* bad[] = {"car cdr", "a b", "", "   ", "car)", "(foo", "(not a name)", "12", "\"car\"", nullptr};
  for (const char* name : bad) {
    for (const auto& read : readers) {
      read(name);
      EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR)) << (name ? name : "null");
      ASSERT_EQ(in->exit_state.tag, TAG_CONDITION);
      const Condition* c = record_of<Condition>(in->exit_state);
      EXPECT_TRUE(value_same(c->slot_a, make_built_in_class(CLASS_SYMBOL)));
      if (name == nullptr) {
        EXPECT_EQ(c->slot_b.tag, TAG_NIL);
      } else {
        ASSERT_EQ(c->slot_b.tag, TAG_STRING) << name;
        EXPECT_STREQ(string_bytes(record_of<StringObject>(c->slot_b)), name);
      }
      exit_clear(in);
    }
  }
  EXPECT_EQ(current_package_get(in), package);
  EXPECT_EQ(bind_in(package, "a"), nullptr);
  // Blanks around one symbol are fine.
  EXPECT_EQ(value(vni->get_function(env, " car\n")).tag, TAG_PRIMITIVE_FUNCTION) << pending_error();
}

// A null text is the text's fault, whatever length comes with it; a negative length is
// the length's.
TEST_F(NativeTableTest, NullTextsAreBlamedOnTheText) {
  struct Case {
    const char* what;
    std::function<void()> call;
    uint32_t expected;
    Value object;
  } cases[] = {
      {"eval_string null", [&] { EXPECT_EQ(vni->eval_string(env, nullptr, 5), nullptr); }, CLASS_STRING, NIL_VALUE},
      {"eval_string null empty", [&] { EXPECT_EQ(vni->eval_string(env, nullptr, 0), nullptr); }, CLASS_STRING,
       NIL_VALUE},
      {"eval_string -1", [&] { EXPECT_EQ(vni->eval_string(env, "1", -1), nullptr); }, CLASS_INTEGER,
       make_integer(-1)},
      {"load_file null", [&] { EXPECT_EQ(vni->load_file(env, nullptr), -1); }, CLASS_STRING, NIL_VALUE},
  };
  for (const Case& k : cases) {
    k.call();
    EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR)) << k.what;
    ASSERT_EQ(in->exit_state.tag, TAG_CONDITION) << k.what;
    const Condition* c = record_of<Condition>(in->exit_state);
    EXPECT_TRUE(value_same(c->slot_a, make_built_in_class(k.expected))) << k.what;
    EXPECT_TRUE(value_same(c->slot_b, k.object)) << k.what;
    exit_clear(in);
  }
}

// A name with no binding is made for its last part in the package it resolves to, and
// names are looked up in the current package, which native code may switch.
TEST_F(NativeTableTest, SetVariableBindsTheLastPartInTheResolvedPackage) {
  VniRef seven = vni->new_integer(env, 7);
  vni->set_variable(env, ":system:native-qualified", seven);
  ASSERT_FALSE(exit_pending(in)) << pending_error();
  Bind* b = bind_in(system_package(), "native-qualified");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(value_same(bind_get(b, NS_VARIABLE), make_integer(7)));
  Bind* wrong = bind_in(in->vm->root_package, "system");
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(bind_get(wrong, NS_VARIABLE).tag, TAG_UNBOUND) << "not the first part";
  // A package path that leads nowhere binds nothing.
  vni->set_variable(env, "no-such-package:native-qualified", seven);
  EXPECT_EQ(pending_error(), error_name(ERR_UNDEFINED_ENTITY));
  exit_clear(in);

  vni->in_package(env, ":system");
  EXPECT_EQ(current_package_get(in), system_package());
  vni->set_variable(env, "native-switched", seven);
  b = bind_in(system_package(), "native-switched");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(value_same(bind_get(b, NS_VARIABLE), make_integer(7)));
  EXPECT_EQ(vni->get_integer(env, vni->get_variable(env, "native-switched")), 7);
  vni->in_package(env, nullptr);
  EXPECT_EQ(current_package_get(in), in->vm->root_package);
}

// The printed name of a keyword is a string nothing else references; it must stay
// valid (reachable) until the current local frame is popped.
TEST_F(NativeTableTest, SymbolNameStaysValidUntilTheFrameIsPopped) {
  ASSERT_EQ(ref_frame_push(in), 0);
  VniRef sym = vni->new_symbol(env, ":printed-name-probe");
  const char* name = vni->get_symbol_name(env, sym);
  ASSERT_STREQ(name, ":printed-name-probe");
  ASSERT_EQ(gc_collect(in->vm, in), 0);
  EXPECT_TRUE(is_marked(in, name - sizeof(StringObject)));
  EXPECT_STREQ(name, ":printed-name-probe");
  ref_frame_pop(in);
}

TEST_F(NativeTableTest, CallFunctionTakesTheCalleesCount) {
  // A fixed arity: exactly that many references, nothing after them is read.
  VniRef first = vni->call_function(env, vni->get_function(env, "car"), integer_list({4, 5}));
  EXPECT_EQ(vni->get_integer(env, first), 4) << pending_error();
  VniRef pair = vni->call_function(env, vni->get_function(env, "cons"), vni->new_integer(env, 1), nullptr);
  ASSERT_NE(pair, nullptr) << pending_error();
  EXPECT_TRUE(value_same(cdr(value(pair)), NIL_VALUE)) << "a null argument stands for nil";
  // A variable arity: references up to the terminating null.
  VniRef six = vni->call_function(env, vni->get_function(env, "+"), vni->new_integer(env, 1),
                                  vni->new_integer(env, 2), vni->new_integer(env, 3), nullptr);
  EXPECT_EQ(vni->get_integer(env, six), 6) << pending_error();
  EXPECT_EQ(vni->call_function(env, vni->new_integer(env, 3)), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
}

TEST_F(NativeTableTest, CallFunctionOfClosures) {
  // A rest parameter: references up to the terminating null.
  VniRef f = eval_to_ref("(lambda (x :rest r) (cons x r))");
  VniRef r = vni->call_function(env, f, vni->new_integer(env, 1), vni->new_integer(env, 2),
                                vni->new_integer(env, 3), nullptr);
  ASSERT_NE(r, nullptr) << pending_error();
  EXPECT_EQ(list_length(value(r)), 3u);
  // Fixed, with a null argument standing for nil.
  VniRef g = eval_to_ref("(lambda (x y) (list x y))");
  VniRef n = vni->call_function(env, g, vni->new_integer(env, 1), nullptr);
  ASSERT_NE(n, nullptr) << pending_error();
  EXPECT_TRUE(value_same(car(cdr(value(n))), NIL_VALUE));
}

TEST_F(NativeTableTest, ApplyFunctionSpreadsAProperList) {
  VniRef plus = vni->get_function(env, "+");
  EXPECT_EQ(vni->get_integer(env, vni->apply_function(env, plus, integer_list({1, 2, 3}))), 6);
  EXPECT_EQ(vni->get_integer(env, vni->apply_function(env, plus, integer_list({}))), 0);
  Value dotted;
  ASSERT_EQ(make_cons(in, make_integer(1), make_integer(2), &dotted), 0);
  EXPECT_EQ(vni->apply_function(env, plus, local(dotted)), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_IMPROPER_ARGUMENT_LIST));
  exit_clear(in);
  EXPECT_EQ(vni->apply_function(env, plus, vni->new_integer(env, 1)), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  exit_clear(in);
  // A circular list was pushed until the value stack overflowed.
  VniRef circular = eval_to_ref("(let ((l (list 1 2 3))) (set-cdr l (cdr (cdr l))) l)");
  ASSERT_NE(circular, nullptr) << pending_error();
  EXPECT_EQ(vni->apply_function(env, plus, circular), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_IMPROPER_ARGUMENT_LIST));
  exit_clear(in);
}

TEST_F(NativeTableTest, ThrowToAnUnknownTagIsAControlError) {
  vni->throw_to(env, vni->new_symbol(env, "nobody-catches-this"), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_CONTROL_ERROR));
}

// Native code cannot assign a constant any more than setq can; the binding keeps its value
// and the refusal names the variable.
TEST_F(NativeTableTest, SetVariableRefusesConstants) {
  VniRef five = vni->new_integer(env, 5);
  eval("(defconstant native-limit 3)");
  ASSERT_FALSE(exit_pending(in)) << pending_error();
  for (const char* name : {"t", "nil", "*pi*", ":key", "native-limit", ":islisp:*most-positive-float*"}) {
    VniRef before = vni->get_variable(env, name);  // null for the keyword, which is unbound
    exit_clear(in);
    vni->set_variable(env, name, five);
    ASSERT_EQ(pending_error(), error_name(ERR_IMMUTABLE_BINDING)) << name;
    exit_clear(in);
    if (before != nullptr) {
      EXPECT_TRUE(value_same(value(vni->get_variable(env, name)), value(before))) << name;
    }
    vni->set_dynamic(env, name, five);
    EXPECT_EQ(pending_error(), error_name(ERR_IMMUTABLE_BINDING)) << "set_dynamic " << name;
    exit_clear(in);
  }
  vni->set_variable(env, ":system:native-path", five);
  EXPECT_FALSE(exit_pending(in)) << "a keyword-rooted path is a name, not a keyword: " << pending_error();
}

// Numbers and characters are no catch tags: eql is not defined on them.
TEST_F(NativeTableTest, ThrowToANumberOrCharacterIsADomainError) {
  for (VniRef tag : {vni->new_integer(env, 1), vni->new_float(env, 1.5f), vni->new_character(env, 'a')}) {
    vni->throw_to(env, tag, nullptr);
    ASSERT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
    EXPECT_TRUE(value_same(record_of<Condition>(exit_get(in))->slot_b, value(tag)));
    exit_clear(in);
  }
}

TEST_F(NativeTableTest, ClassesInstancesAndConversion) {
  VniRef five = vni->new_integer(env, 5);
  EXPECT_EQ(vni->is_instance_of(env, "<number>", five), five);
  EXPECT_EQ(vni->is_instance_of(env, "<string>", five), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_DOMAIN_ERROR));
  exit_clear(in);
  EXPECT_EQ(vni->is_instance_of(env, "<no-such-class>", five), nullptr);
  ASSERT_EQ(pending_error(), error_name(ERR_UNDEFINED_ENTITY));
  EXPECT_EQ(record_of<Condition>(exit_get(in))->slot_a.tag, TAG_STRING) << "the name text is reported";
  exit_clear(in);
  VniRef c = vni->convert_to(env, vni->new_integer(env, 65), "<character>");
  EXPECT_EQ(vni->get_character(env, c), 'A') << pending_error();
  EXPECT_EQ(vni->convert_to(env, five, "<stream>"), nullptr);
  EXPECT_EQ(pending_error(), error_name(ERR_INVALID_CONVERT_CLASS));
}

// The forms of the text are evaluated in turn; reads inside them are ordinary reads (the
// end of their stream is an error), and a datum cut off by the end of the text is one too.
TEST_F(NativeTableTest, EvalStringEndsQuietlyOnlyAtTheEndOfItsOwnText) {
  EXPECT_TRUE(value_same(eval("1 2 3"), make_integer(3)));
  EXPECT_TRUE(value_same(eval(""), NIL_VALUE));
  EXPECT_TRUE(value_same(eval("  ; only a comment\n"), NIL_VALUE)) << pending_error();
  EXPECT_TRUE(value_same(eval("(read (create-string-input-stream \"\"))"), UNBOUND_VALUE));
  EXPECT_EQ(pending_error(), error_name(ERR_END_OF_STREAM));
  exit_clear(in);
  EXPECT_TRUE(value_same(eval("(+ 1 2) (+ 1"), UNBOUND_VALUE));
  EXPECT_EQ(pending_error(), error_name(ERR_END_OF_STREAM));
  exit_clear(in);
  EXPECT_EQ(eos_quiet_get(in), 0u);
}

TEST_F(NativeTableTest, EvalRefAndLoadFile) {
  VniRef form = eval_to_ref("'(+ 40 2)");
  EXPECT_EQ(vni->get_integer(env, vni->eval_ref(env, form)), 42) << pending_error();
  char path[] = "/tmp/vorn-load-file-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "(defglobal loaded-by-native 11)\n(in-package :system)\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  EXPECT_EQ(vni->load_file(env, path), 0) << pending_error();
  EXPECT_EQ(vni->get_integer(env, vni->get_variable(env, "loaded-by-native")), 11);
  EXPECT_EQ(current_package_get(in), islisp_package()) << "a load keeps its in-package to itself";
  unlink(path);
  EXPECT_EQ(vni->load_file(env, path), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_CANNOT_OPEN_FILE));
  exit_clear(in);
  // A directory is refused, not loaded as an empty file.
  EXPECT_EQ(vni->load_file(env, "/tmp"), -1);
  EXPECT_EQ(pending_error(), error_name(ERR_CANNOT_OPEN_FILE));
  ASSERT_EQ(in->exit_state.tag, TAG_CONDITION);
  EXPECT_NE(Printed(in->exit_state).find("file /tmp reason Is a directory"), std::string::npos);
}

// A byte-order mark that an editor put at the start of a source file was read as part of
// the first symbol. It is skipped there, by the program-file run and by a load, and
// nowhere else: a mark cut short, or one after the start, keeps its bytes.
TEST_F(NativeTableTest, SourceFilesSkipAByteOrderMarkAtTheirStartOnly) {
  const struct {
    const char* what;
    const char* text;
    bool runs;
  } cases[] = {
      {"a mark, then a form", "\xEF\xBB\xBF(defglobal bom-probe 1)\n", true},
      {"a mark before a comment", "\xEF\xBB\xBF; note\n(defglobal bom-probe 2)\n", true},
      {"a mark alone", "\xEF\xBB\xBF", true},
      {"no mark", "(defglobal bom-probe 3)", true},
      {"a mark cut short", "\xEF\xBB(defglobal bom-probe 4)\n", false},
      {"a mark after a blank", " \xEF\xBB\xBF(defglobal bom-probe 5)\n", false},
  };
  for (const auto& c : cases) {
    for (bool program : {true, false}) {
      char path[] = "/tmp/vorn-bom-XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, c.text, strlen(c.text)), ssize_t(strlen(c.text)));
      close(fd);
      bool ran = program ? toplevel_file(in, path) == 0 : vni->load_file(env, path) == 0;
      EXPECT_EQ(ran, c.runs) << c.what << (program ? " (program)" : " (load)") << " " << pending_error();
      exit_clear(in);
      unlink(path);
    }
  }
}

}  // namespace
}  // namespace vorn
