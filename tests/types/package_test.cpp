// Packages as the language sees them: in-package paths, defpackage (new packages, use
// lists, public flags, syntax errors) and the rebuilding of cached resolutions when a
// use list is replaced.
#include "core/class_bits.h"
#include "core/heap.h"
#include "types/names_support.h"

namespace vorn {
namespace {

class PackageTest : public InterpTest {
 protected:
  // A symbol, kept on the stack for the rest of the test.
  Value symv(const char* text, bool keyword = false) { return kept(symbol_value(sym(in, text, keyword))); }
  // A form built from the values, kept on the stack for the rest of the test.
  Value form(std::initializer_list<Value> items, Value tail = NIL_VALUE) {
    std::vector<Value> v(items);
    Value list = tail;
    for (auto it = v.rbegin(); it != v.rend(); ++it) EXPECT_EQ(make_cons(in, *it, list, &list), 0);
    EXPECT_EQ(stack_push(in, list), 0);
    return list;
  }
  Value kept(Value v) {
    EXPECT_EQ(stack_push(in, v), 0);
    return v;
  }
  // (defpackage name [option] (used...)) with the use list given as symbol names; a
  // leading colon makes a keyword.
  int defpackage(const char* name, const char* option, std::initializer_list<const char*> used, Value* out) {
    uint32_t depth = stack_depth(in);
    EXPECT_EQ(stack_push(in, NIL_VALUE), 0);
    uint32_t slot = stack_depth(in);
    std::vector<const char*> v(used);
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      Value s = **it == ':' ? symv(*it + 1, true) : symv(*it);
      Value cell;
      EXPECT_EQ(make_cons(in, s, *stack_slot(in, slot), &cell), 0);
      *stack_slot(in, slot) = cell;
    }
    Value uses = *stack_slot(in, slot);
    Value f = option ? form({symv("defpackage"), symv(name), symv(option, true), uses})
                     : form({symv("defpackage"), symv(name), uses});
    int rc = execute_defpackage(in, f, out);
    stack_set_depth(in, depth);
    if (rc == 0) kept(*out);  // the name symbol may have no other reference
    return rc;
  }
  Package* package_in(Package* where, const char* name) {
    Bind* b = find_bind(where, str(in, name));
    return b && bind_get(b, NS_PACKAGE).tag == TAG_PACKAGE ? record_of<Package>(bind_get(b, NS_PACKAGE)) : nullptr;
  }
  Bind* define(Package* p, const char* name, int ns, Value v, bool is_public) {
    Bind* b = nullptr;
    EXPECT_EQ(find_or_create_bind(in, p, str(in, name), &b), 0);
    bind_set(b, ns, v);
    bind_set_public(b, ns, is_public);
    return b;
  }
};

TEST_F(PackageTest, InPackageMakesEachMissingPackageOfThePath) {
  // (in-package a:b) from "islisp", neither existing: b is made inside a.
  Symbol* path = keep(in, qualified(in, {"pkg-test-a", "pkg-test-b"}));
  ASSERT_EQ(set_current_package_from_symbol(in, path), 0);
  Package* b = current_package_get(in);
  Package* a = package_in(islisp_package(), "pkg-test-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(package_in(a, "pkg-test-b"), b);
  EXPECT_EQ(b->parent, a);
  EXPECT_EQ(a->parent, islisp_package());
  EXPECT_EQ(text_of(b->name), "pkg-test-b");
  EXPECT_EQ(b->naming_bind, find_bind(a, str(in, "pkg-test-b")));
  EXPECT_FALSE(bind_is_public(b->naming_bind, NS_PACKAGE));
  // New packages use "islisp".
  ASSERT_EQ(list_length(cons_value(b->use_list)), 1u);
  EXPECT_TRUE(same(cons_car(b->use_list), package_value(islisp_package())));
  // Going there again finds the same packages; a keyword path starts at the root.
  current_package_set(in, islisp_package());
  ASSERT_EQ(set_current_package_from_symbol(in, path), 0);
  EXPECT_EQ(current_package_get(in), b);
  ASSERT_EQ(set_current_package_from_symbol(in, keep(in, sym(in, "system", true))), 0);
  EXPECT_EQ(current_package_get(in), system_package());
}

TEST_F(PackageTest, InPackageThroughSomethingElseIsASystemError) {
  Bind* b = define(islisp_package(), "pkg-test-not-a-package", NS_PACKAGE, make_integer(1), false);
  ASSERT_NE(b, nullptr);
  Package* before = current_package_get(in);
  Value handler_marker = make_integer(2);
  ASSERT_EQ(handler_push(in, handler_marker), 0);  // not consulted: no handler runs
  EXPECT_EQ(set_current_package_from_symbol(in, keep(in, sym(in, "pkg-test-not-a-package"))), -1);
  EXPECT_TRUE(same(exit_get(in), prepared_condition_system_error()));
  EXPECT_EQ(current_package_get(in), before);
  handler_pop(in);
}

TEST_F(PackageTest, InPackageExecutor) {
  Value out;
  ASSERT_EQ(execute_in_package(in, form({symv("in-package")}), &out), 0);
  EXPECT_EQ(current_package_get(in), vm()->root_package);
  EXPECT_TRUE(same(out, NIL_VALUE));
  Value name = kept(symv("islisp", true));
  ASSERT_EQ(execute_in_package(in, form({symv("in-package"), name}), &out), 0);
  EXPECT_EQ(current_package_get(in), islisp_package());
  EXPECT_TRUE(same(out, name));
  EXPECT_EQ(execute_in_package(in, form({symv("in-package"), make_integer(3)}), &out), -1);
  EXPECT_EQ(condition_name(in), "domain-error");
  exit_clear(in);
  EXPECT_EQ(execute_in_package(in, form({symv("in-package"), name, name}), &out), -1);
  EXPECT_EQ(condition_name(in), "arity-error");
  exit_clear(in);
}

TEST_F(PackageTest, DefpackageMakesAPackageInTheCurrentOne) {
  Value out;
  ASSERT_EQ(defpackage("pkg-test-lib", "public", {}, &out), 0);
  EXPECT_TRUE(same(out, symv("pkg-test-lib")));
  Package* lib = package_in(islisp_package(), "pkg-test-lib");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->parent, islisp_package());
  EXPECT_EQ(lib->use_list, nullptr);
  EXPECT_TRUE(bind_is_public(lib->naming_bind, NS_PACKAGE));
  // Used names resolve in the current package: lib is bound in "islisp", and the
  // standard packages are reached from the root with keywords.
  ASSERT_EQ(defpackage("pkg-test-app", nullptr, {"pkg-test-lib", ":islisp"}, &out), 0);
  Package* app = package_in(islisp_package(), "pkg-test-app");
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(bind_is_public(app->naming_bind, NS_PACKAGE));
  ASSERT_EQ(list_length(cons_value(app->use_list)), 2u);
  EXPECT_TRUE(same(cons_car(app->use_list), package_value(lib)));
  EXPECT_TRUE(same(car(cons_cdr(app->use_list)), package_value(islisp_package())));
}

TEST_F(PackageTest, DefpackageLooksNamesUpInTheCurrentPackageOnly) {
  Value out;
  // From the root, system is the standard package and cannot be redefined.
  current_package_set(in, vm()->root_package);
  EXPECT_EQ(defpackage("system", nullptr, {}, &out), -1);
  EXPECT_EQ(condition_name(in), "immutable-binding");
  exit_clear(in);
  EXPECT_EQ(defpackage("islisp", nullptr, {}, &out), -1);
  exit_clear(in);
  // From "islisp" the same name makes a new package inside it.
  current_package_set(in, islisp_package());
  ASSERT_EQ(defpackage("system", nullptr, {}, &out), 0);
  Package* inner = package_in(islisp_package(), "system");
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner, system_package());
  EXPECT_EQ(inner->parent, islisp_package());
  // A used name that names no package is an undefined entity in namespace package.
  EXPECT_EQ(defpackage("pkg-test-x", nullptr, {"pkg-test-nowhere"}, &out), -1);
  Condition* c = pending_condition(in);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text_of(c->name), "undefined-entity");
  EXPECT_TRUE(same(c->slot_a, symv("pkg-test-nowhere")));
  EXPECT_TRUE(same(c->slot_b, predefined_symbol_value(PSYM_PACKAGE)));
  exit_clear(in);
}

TEST_F(PackageTest, DefpackageSyntaxErrors) {
  Value name = kept(symv("pkg-test-bad"));
  Value dp = kept(symv("defpackage"));
  Value qualified_name = kept(symbol_value(qualified(in, {"a", "b"})));
  struct Case {
    const char* what;
    Value form;
    const char* condition;
  } cases[] = {
      {"(defpackage)", form({dp}), "violation : syntax-error"},
      {"(defpackage a:b ())", form({dp, qualified_name, NIL_VALUE}), "pacakge-qualifier"},
      {"(defpackage 5 ())", form({dp, make_integer(5), NIL_VALUE}), "pacakge-qualifier"},
      {"(defpackage n)", form({dp, name}), "violation : dot-list"},
      {"(defpackage n :other ())", form({dp, name, kept(symv("other", true)), NIL_VALUE}),
       "violation : syntax-error"},
      {"(defpackage n () ())", form({dp, name, NIL_VALUE, NIL_VALUE}), "violation : syntax-error"},
      {"(defpackage n :public)", form({dp, name, kept(symv("public", true))}), "violation : syntax-error"},
      {"(defpackage n (5))", form({dp, name, form({make_integer(5)})}), "violation : syntax-error"},
      {"(defpackage n (islisp . 5))", form({dp, name, form({kept(symv("islisp"))}, make_integer(5))}),
       "violation : dot-list"},
  };
  for (const Case& c : cases) {
    Value out;
    EXPECT_EQ(execute_defpackage(in, c.form, &out), -1) << c.what;
    EXPECT_EQ(condition_name(in), c.condition) << c.what;
    Condition* cond = pending_condition(in);
    if (cond && cond->class_bits == CLASS_VIOLATION) {
      EXPECT_TRUE(same(cond->place, c.form)) << c.what;
    }
    exit_clear(in);
  }
  EXPECT_EQ(package_in(islisp_package(), "pkg-test-bad"), nullptr);
}

// Redefining a package with a new use list changes how names already cached in it
// resolve.
TEST_F(PackageTest, RedefinedUseListChangesCachedResolutions) {
  Value out;
  ASSERT_EQ(defpackage("pkg-test-provider", "public", {}, &out), 0);
  ASSERT_EQ(defpackage("pkg-test-user", "public", {}, &out), 0);
  Package* provider = package_in(islisp_package(), "pkg-test-provider");
  Package* user = package_in(islisp_package(), "pkg-test-user");
  Bind* z = define(provider, "z", NS_FUNCTION, make_integer(42), true);
  Symbol* zs = keep(in, sym(in, "z"));
  EXPECT_EQ(lookup(in, user, zs, NS_FUNCTION), nullptr);  // cached now
  ASSERT_EQ(defpackage("pkg-test-user", "public", {"pkg-test-provider"}, &out), 0);
  EXPECT_EQ(package_in(islisp_package(), "pkg-test-user"), user);  // the same package
  EXPECT_EQ(lookup(in, user, zs, NS_FUNCTION), z);
}

// Only the changed package's own cache was rebuilt, so p:y cached in another package
// kept its old resolution through p's old use list.
TEST_F(PackageTest, QualifiedResolutionsInOtherPackagesAreRebuilt) {
  Value out;
  ASSERT_EQ(defpackage("pkg-test-shelf", "public", {}, &out), 0);
  ASSERT_EQ(defpackage("pkg-test-front", "public", {}, &out), 0);
  Package* shelf = package_in(islisp_package(), "pkg-test-shelf");
  Bind* y = define(shelf, "y", NS_VARIABLE, make_integer(8), true);
  Symbol* front_y = keep(in, qualified(in, {"pkg-test-front", "y"}));
  BindList* list = nullptr;
  ASSERT_EQ(resolve_symbol(in, islisp_package(), front_y, &list), 0);
  ASSERT_NE(list->resolution, nullptr);  // front's y exists, unbound
  EXPECT_EQ(bind_lookup(list, NS_VARIABLE, islisp_package()), nullptr);
  ASSERT_EQ(defpackage("pkg-test-front", "public", {"pkg-test-shelf"}, &out), 0);
  // The record compiled code may hold now reaches shelf's y.
  EXPECT_EQ(bind_lookup(list, NS_VARIABLE, islisp_package()), y);
  // Also from a package below: a keyword path through "islisp".
  Symbol* full = keep(in, qualified(in, {"islisp", "pkg-test-front", "y"}, true));
  EXPECT_EQ(lookup(in, shelf, full, NS_VARIABLE), y);
}

}  // namespace
}  // namespace vorn
