// Binds, resolution through packages and use lists with public flags and the cache,
// qualified and keyword names, global lookups and property lists.
#include <cstdio>

#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/heap.h"
#include "types/names_support.h"

namespace vorn {
namespace {

class SymbolTest : public InterpTest {
 protected:
  // The Bind of the text in the package, made if needed.
  Bind* bind_of(Package* p, const char* text) {
    Bind* b = nullptr;
    EXPECT_EQ(find_or_create_bind(in, p, str(in, text), &b), 0);
    return b;
  }
  // Makes (or enters) the package of the symbol's path from the current package and
  // returns it; the current package is left as it was.
  Package* package_at(const char* text) {
    Package* saved = current_package_get(in);
    EXPECT_EQ(set_current_package_from_symbol(in, sym(in, text)), 0);
    Package* p = current_package_get(in);
    current_package_set(in, saved);
    return p;
  }
  Value symv(const char* text, bool keyword = false) { return symbol_value(sym(in, text, keyword)); }
};

TEST_F(SymbolTest, FindOrCreateBind) {
  Package* islisp = islisp_package();
  StringObject* name = keep(in, str(in, "symbol-test-name"));
  EXPECT_EQ(find_bind(islisp, name), nullptr);
  Bind* b = bind_of(islisp, "symbol-test-name");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, name);
  EXPECT_EQ(b->home, islisp);
  EXPECT_EQ(b->header & 0x3F, 0u);
  for (int ns = 0; ns < NAMESPACE_COUNT; ++ns) EXPECT_TRUE(same(bind_get(b, ns), UNBOUND_VALUE)) << ns;
  for (ConsCell* bucket : b->properties) EXPECT_EQ(bucket, nullptr);
  EXPECT_EQ(bind_of(islisp, "symbol-test-name"), b);
  EXPECT_EQ(find_bind(islisp, name), b);
  Bind* other = bind_of(system_package(), "symbol-test-name");
  EXPECT_NE(other, b);
  EXPECT_EQ(other->home, system_package());
  bind_set_public(b, NS_CLASS, true);
  EXPECT_TRUE(bind_is_public(b, NS_CLASS));
  EXPECT_EQ(b->header & 0x3F, 1u << 4);
  bind_set_public(b, NS_CLASS, false);
  EXPECT_FALSE(bind_is_public(b, NS_CLASS));
}

// The package and property tables hash record addresses, which lie above 0x80000000 on
// this platform: with signed arithmetic the bucket index could be negative.
TEST(IdentityBucket, UsesUnsignedArithmetic) {
  for (uint32_t address : {0u, 23u, 0x7FFFFFF0u, 0x80000000u, 0xF7A01234u, 0xFFFFFFFCu}) {
    for (uint32_t buckets : {32u, 128u}) {
      uint32_t expected = uint32_t((uint64_t(address) / 23) % buckets);
      EXPECT_EQ(identity_bucket(address, buckets), expected) << std::hex << address;
    }
  }
}

TEST_F(SymbolTest, UseListsHonourPublicFlags) {
  Symbol* name = keep(in, sym(in, "symbol-test-visible"));
  Bind* in_system = bind_of(system_package(), "symbol-test-visible");
  bind_set(in_system, NS_FUNCTION, make_integer(1));
  // Private in "system": seen from "system" itself, not from "islisp".
  EXPECT_EQ(lookup(in, system_package(), name, NS_FUNCTION), in_system);
  EXPECT_EQ(lookup(in, islisp_package(), name, NS_FUNCTION), nullptr);
  bind_set_public(in_system, NS_FUNCTION, true);
  EXPECT_EQ(lookup(in, islisp_package(), name, NS_FUNCTION), in_system);
  // A definition in "islisp" comes first, public or not, for "islisp" itself.
  Bind* in_islisp = bind_of(islisp_package(), "symbol-test-visible");
  bind_set(in_islisp, NS_FUNCTION, make_integer(2));
  EXPECT_EQ(lookup(in, islisp_package(), name, NS_FUNCTION), in_islisp);
  // Other namespaces are independent.
  EXPECT_EQ(lookup(in, islisp_package(), name, NS_VARIABLE), nullptr);
}

TEST_F(SymbolTest, ResolutionIsCachedAndSeesLaterDefinitions) {
  Symbol* name = keep(in, sym(in, "symbol-test-later"));
  BindList* first = nullptr;
  ASSERT_EQ(resolve_symbol(in, islisp_package(), name, &first), 0);
  EXPECT_EQ(first->package, islisp_package());
  EXPECT_EQ(first->symbol, name);
  // (islisp's bind, system's bind): its own package first, then the used ones.
  ASSERT_EQ(list_length(cons_value(first->resolution)), 2u);
  EXPECT_EQ(record_of<Bind>(cons_car(first->resolution))->home, islisp_package());
  EXPECT_EQ(record_of<Bind>(car(cons_cdr(first->resolution)))->home, system_package());
  EXPECT_EQ(bind_lookup(first, NS_FUNCTION, islisp_package()), nullptr);
  // Defined after the first use: found through the same cached list.
  bind_set(bind_of(islisp_package(), "symbol-test-later"), NS_FUNCTION, make_integer(3));
  BindList* second = nullptr;
  ASSERT_EQ(resolve_symbol(in, islisp_package(), name, &second), 0);
  EXPECT_EQ(second, first);
  Bind* b = bind_lookup(second, NS_FUNCTION, islisp_package());
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(same(bind_get(b, NS_FUNCTION), make_integer(3)));
}

TEST_F(SymbolTest, KeywordsResolveFromTheRootPackage) {
  Symbol* kw = keep(in, sym(in, "symbol-test-kw", true));
  Symbol* plain = keep(in, sym(in, "symbol-test-kw"));
  Bind* root_bind = bind_of(vm()->root_package, "symbol-test-kw");
  bind_set(root_bind, NS_VARIABLE, make_integer(7));
  bind_set_public(root_bind, NS_VARIABLE, true);
  EXPECT_EQ(lookup(in, islisp_package(), kw, NS_VARIABLE), root_bind);
  EXPECT_EQ(lookup(in, islisp_package(), plain, NS_VARIABLE), nullptr);
  BindList* list;
  ASSERT_EQ(resolve_symbol(in, islisp_package(), kw, &list), 0);
  ASSERT_EQ(list_length(cons_value(list->resolution)), 1u);  // the root uses nothing
}

TEST_F(SymbolTest, QualifiedNames) {
  Package* a = package_at("symbol-test-a");  // made inside "islisp", private
  Symbol* ab = keep(in, qualified(in, {"symbol-test-a", "f"}));
  Bind* f = bind_of(a, "f");
  bind_set(f, NS_FUNCTION, make_integer(11));
  // A private definition in a is not seen through a:f from "islisp"; a public one is.
  EXPECT_EQ(lookup(in, islisp_package(), ab, NS_FUNCTION), nullptr);
  bind_set_public(f, NS_FUNCTION, true);
  EXPECT_EQ(lookup(in, islisp_package(), ab, NS_FUNCTION), f);
  // a:f and f are different symbols; f in "islisp" does not reach a.
  EXPECT_EQ(lookup(in, islisp_package(), keep(in, sym(in, "f")), NS_FUNCTION), nullptr);
  // From a package that has no bind for symbol-test-a, the path is broken.
  Package* other = package_at("symbol-test-other");
  EXPECT_EQ(lookup(in, other, ab, NS_FUNCTION), nullptr);
  // Through the root: :islisp:symbol-test-a:f needs the package bind of
  // symbol-test-a in "islisp" to be public when looked up from elsewhere.
  Symbol* full = keep(in, qualified(in, {"islisp", "symbol-test-a", "f"}, true));
  EXPECT_EQ(lookup(in, other, full, NS_FUNCTION), nullptr);
  bind_set_public(a->naming_bind, NS_PACKAGE, true);
  EXPECT_EQ(lookup(in, other, full, NS_FUNCTION), f);
}

// An empty resolution of p:x was cached before p existed and never tried again.
TEST_F(SymbolTest, QualifiedNameResolvesOnceItsPackageExists) {
  Symbol* px = keep(in, qualified(in, {"symbol-test-late", "x"}));
  BindList* list = nullptr;
  ASSERT_EQ(resolve_symbol(in, islisp_package(), px, &list), 0);
  EXPECT_EQ(list->resolution, nullptr);
  EXPECT_EQ(bind_lookup(list, NS_VARIABLE, islisp_package()), nullptr);
  // Now the package appears, with a public x.
  Package* late = package_at("symbol-test-late");
  Bind* x = bind_of(late, "x");
  bind_set(x, NS_VARIABLE, make_integer(5));
  bind_set_public(x, NS_VARIABLE, true);
  // Compiled code holds the old record: the lookup through it finds x, allocating nothing.
  EXPECT_EQ(bind_lookup(list, NS_VARIABLE, islisp_package()), x);
  EXPECT_EQ(bind_lookup(list, NS_DYNAMIC, islisp_package()), x);
  // Resolving again fills the same record in.
  BindList* again = nullptr;
  ASSERT_EQ(resolve_symbol(in, islisp_package(), px, &again), 0);
  EXPECT_EQ(again, list);
  ASSERT_NE(list->resolution, nullptr);
  EXPECT_EQ(bind_lookup(list, NS_VARIABLE, islisp_package()), x);
}

TEST_F(SymbolTest, DynamicLookupUsesThePackagesOwnBind) {
  Symbol* name = keep(in, sym(in, "symbol-test-dynamic"));
  Bind* in_system = bind_of(system_package(), "symbol-test-dynamic");
  bind_set(in_system, NS_DYNAMIC, make_integer(1));
  bind_set_public(in_system, NS_DYNAMIC, true);
  Bind* own = lookup(in, islisp_package(), name, NS_DYNAMIC);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->home, islisp_package());
  EXPECT_TRUE(same(bind_get(own, NS_DYNAMIC), UNBOUND_VALUE));
}

TEST_F(SymbolTest, GlobalLookupsSignalWithNameAndNamespace) {
  Symbol* name = keep(in, sym(in, "symbol-test-unbound"));
  struct Case {
    int ns;
    const char* condition;
    int ns_row;
  } cases[] = {
      {NS_VARIABLE, "unbound-variable", PSYM_VARIABLE},
      {NS_FUNCTION, "undefined-function", PSYM_FUNCTION},
      {NS_DYNAMIC, "undefined-entity", PSYM_DYNAMIC_VARIABLE},
      {NS_CLASS, "undefined-entity", PSYM_CLASS},
      {NS_PACKAGE, "undefined-entity", PSYM_PACKAGE},
  };
  for (const Case& c : cases) {
    Value v;
    EXPECT_EQ(symbol_global_value(in, name, c.ns, &v), -1);
    Condition* cond = pending_condition(in);
    ASSERT_NE(cond, nullptr) << c.ns;
    EXPECT_EQ(text_of(cond->name), c.condition);
    EXPECT_TRUE(same(cond->slot_a, symbol_value(name)));
    EXPECT_TRUE(same(cond->slot_b, predefined_symbol_value(c.ns_row)));
    exit_clear(in);
  }
  Value v;
  ASSERT_EQ(symbol_global_value(in, predefined_symbol(PSYM_CAR), NS_FUNCTION, &v), 0);
  EXPECT_TRUE(same(v, make_primitive(PRIM_CAR)));
}

TEST_F(SymbolTest, Properties) {
  Value a = symv("symbol-test-plist");
  ASSERT_EQ(stack_push(in, a), 0);
  Value p = symv("p");
  ASSERT_EQ(stack_push(in, p), 0);
  Value q = symv("q");
  ASSERT_EQ(stack_push(in, q), 0);
  Value out;
  ASSERT_EQ(property_get(in, a, p, NIL_VALUE, &out), 0);
  EXPECT_TRUE(same(out, NIL_VALUE));
  ASSERT_EQ(property_get(in, a, q, make_integer(7), &out), 0);
  EXPECT_TRUE(same(out, make_integer(7)));
  ASSERT_EQ(property_set(in, a, p, make_integer(1)), 0);
  ASSERT_EQ(property_get(in, a, p, NIL_VALUE, &out), 0);
  EXPECT_TRUE(same(out, make_integer(1)));
  ASSERT_EQ(property_set(in, a, p, make_integer(2)), 0);  // replaces
  ASSERT_EQ(property_get(in, a, p, NIL_VALUE, &out), 0);
  EXPECT_TRUE(same(out, make_integer(2)));
  ASSERT_EQ(property_remove(in, a, p, &out), 0);
  EXPECT_TRUE(same(out, make_integer(2)));
  ASSERT_EQ(property_remove(in, a, p, &out), 0);
  EXPECT_TRUE(same(out, NIL_VALUE));
  ASSERT_EQ(property_get(in, a, p, make_integer(9), &out), 0);
  EXPECT_TRUE(same(out, make_integer(9)));
  // nil stands for the symbol nil, as symbol and as property name.
  ASSERT_EQ(property_set(in, NIL_VALUE, NIL_VALUE, make_integer(4)), 0);
  ASSERT_EQ(property_get(in, predefined_symbol_value(PSYM_NIL), predefined_symbol_value(PSYM_NIL), NIL_VALUE, &out), 0);
  EXPECT_TRUE(same(out, make_integer(4)));
  // The properties live in the current package's bind of the name.
  Package* saved = current_package_get(in);
  current_package_set(in, system_package());
  ASSERT_EQ(property_get(in, NIL_VALUE, NIL_VALUE, NIL_VALUE, &out), 0);
  EXPECT_TRUE(same(out, NIL_VALUE));
  current_package_set(in, saved);
}

TEST_F(SymbolTest, PropertyArgumentErrors) {
  Value a = symv("symbol-test-plist2");
  ASSERT_EQ(stack_push(in, a), 0);
  Value ab = symbol_value(keep(in, qualified(in, {"x", "y"})));
  Value out;
  struct Case {
    Value symbol, key;
    const char* condition;
    Value offending;
  } cases[] = {
      {a, make_integer(5), "domain-error", make_integer(5)},
      {make_integer(1), make_integer(2), "domain-error", make_integer(1)},  // symbol first
      {ab, a, "pacakge-qualifier", UNBOUND_VALUE},
      {a, ab, "pacakge-qualifier", UNBOUND_VALUE},
  };
  for (const Case& c : cases) {
    for (int op = 0; op < 3; ++op) {
      int rc = op == 0   ? property_get(in, c.symbol, c.key, NIL_VALUE, &out)
               : op == 1 ? property_set(in, c.symbol, c.key, make_integer(1))
                         : property_remove(in, c.symbol, c.key, &out);
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(condition_name(in), c.condition) << op;
      Condition* cond = pending_condition(in);
      if (cond && c.offending.tag != TAG_UNBOUND) {
        EXPECT_TRUE(same(cond->slot_a, make_built_in_class(CLASS_SYMBOL)));
        EXPECT_TRUE(same(cond->slot_b, c.offending));
      }
      exit_clear(in);
    }
  }
}

// Watches one Bind during collections: every element of every property bucket must be
// a cell holding a (key . value) pair whenever the collector looks.
Bind* watched_bind = nullptr;
bool saw_cell_without_pair = false;
void check_watched_bind(Interp*, VmGlobals*) {
  if (!watched_bind) return;
  for (ConsCell* bucket : watched_bind->properties)
    for (ConsCell* c = bucket; c; c = cons_of(cons_cdr(c)))
      if (cons_car(c).tag != TAG_CONS) saw_cell_without_pair = true;
}

// A new property used to be linked as (nil . bucket) first and given its pair by a
// second allocation: a collection (or failure) in between saw a bucket with a nil element.
TEST_F(SymbolTest, PropertyBucketNeverHoldsACellWithoutItsPair) {
  register_root_marker(check_watched_bind);
  Value a = symv("symbol-test-watched");
  ASSERT_EQ(stack_push(in, a), 0);
  watched_bind = bind_of(islisp_package(), "symbol-test-watched");
  saw_cell_without_pair = false;
  bool stress = vm()->gc_stress;
  vm()->gc_stress = true;  // a collection inside every allocation
  for (int i = 0; i < 40; ++i) {
    char text[32];
    snprintf(text, sizeof text, "prop-%d", i);
    Value key = symv(text);
    ASSERT_EQ(stack_push(in, key), 0);
    ASSERT_EQ(property_set(in, a, key, make_integer(i)), 0);
  }
  vm()->gc_stress = stress;
  watched_bind = nullptr;
  EXPECT_FALSE(saw_cell_without_pair);
  Value out;
  for (int i = 0; i < 40; ++i) {
    char text[32];
    snprintf(text, sizeof text, "prop-%d", i);
    ASSERT_EQ(property_get(in, a, symv(text), NIL_VALUE, &out), 0);
    EXPECT_TRUE(same(out, make_integer(i))) << text;
  }
}

TEST_F(SymbolTest, ContextsMakingTheSameBindsShareThem) {
  constexpr int threads = 4;
  constexpr int names = 300;
  std::vector<std::vector<Bind*>> binds(threads, std::vector<Bind*>(names));
  std::vector<std::vector<BindList*>> lists(threads, std::vector<BindList*>(names));
  int failures = run_in_contexts(vm_, in, threads, [&](Interp* k, int t) {
    for (int i = 0; i < names; ++i) {
      char text[48];
      snprintf(text, sizeof text, "bind-race-%d", i);
      Symbol* s;
      if (intern_symbol_text(k, text, false, &s) || stack_push(k, symbol_value(s)) ||
          find_or_create_bind(k, system_package(), symbol_component(s, 0), &binds[t][i]) ||
          resolve_symbol(k, islisp_package(), s, &lists[t][i]))
        return false;
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < names; ++i)
    for (int t = 1; t < threads; ++t) {
      EXPECT_EQ(binds[t][i], binds[0][i]) << i;
      EXPECT_EQ(lists[t][i], lists[0][i]) << i;
    }
}

}  // namespace
}  // namespace vorn
