// The name tables of a package: they start empty and small, double as they fill, keep
// every entry findable (by name string identity, by symbol identity) through each
// growth, and lock-free readers in other contexts never miss an entry that existed
// before a growth they race.
#include <thread>

#include "core/heap.h"
#include "types/names_support.h"
#include "types/typeops.h"

namespace vorn {
namespace {

class PackageTableTest : public InterpTest {
 protected:
  // A new empty package bound in "islisp" under the name, so that it stays reachable.
  Package* fresh_package(const char* name) {
    Bind* b = nullptr;
    EXPECT_EQ(find_or_create_bind(in, islisp_package(), str(in, name), &b), 0);
    Package* p = nullptr;
    EXPECT_EQ(make_package(in, b, nullptr, b->name, islisp_package(), &p), 0);
    bind_set(b, NS_PACKAGE, package_value(p));
    return p;
  }
  // The interned name "prefix-i", kept on the value stack.
  StringObject* name(const char* prefix, int i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-%d", prefix, i);
    return keep(in, str(in, text));
  }
  Symbol* symbol(const char* prefix, int i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-%d", prefix, i);
    return keep(in, sym(in, text));
  }
  bool stressed() const { return vm()->gc_stress; }
};

// Load factor at most one, doubling: the bucket count is a power of two, at least the
// entry count, and (once past the first array) less than twice it.
void expect_doubling_size(uint32_t count, uint32_t size, const char* what) {
  if (count == 0) {
    EXPECT_EQ(size, 0u) << what;
    return;
  }
  EXPECT_EQ(size & (size - 1), 0u) << what << " size " << size;
  EXPECT_GE(size, count) << what;
  if (size > PACKAGE_TABLE_INITIAL_SIZE) {
    EXPECT_LT(size, 2 * count) << what << " size " << size;
  }
}

TEST_F(PackageTableTest, FreshPackageIsSmallAndItsTablesStartEmpty) {
  Package* p = fresh_package("table-test-empty");
  EXPECT_LT(size_in_words(p) * 4, 64u);
  EXPECT_EQ(bind_table_size(p), 0u);
  EXPECT_EQ(resolution_cache_size(p), 0u);
  EXPECT_EQ(find_bind(p, str(in, "table-test-nothing")), nullptr);
  // The first entry makes a small array.
  Bind* b = nullptr;
  ASSERT_EQ(find_or_create_bind(in, p, name("table-test-first", 0), &b), 0);
  EXPECT_EQ(bind_table_count(p), 1u);
  EXPECT_EQ(bind_table_size(p), PACKAGE_TABLE_INITIAL_SIZE);
  EXPECT_EQ(find_bind(p, b->name), b);
}

// Every bind and every cached resolution made before and during the growths is the one
// found afterwards, and asking again makes no second record.
TEST_F(PackageTableTest, EntriesAreFoundAfterEveryGrowth) {
  struct Case {
    int entries;
    int stressed_entries;  // with a collection at every allocation
  } cases[] = {{1, 1}, {8, 8}, {9, 9}, {17, 17}, {100, 100}, {3000, 300}};
  int round = 0;
  for (const Case& c : cases) {
    uint32_t depth = stack_depth(in);
    char package_name[32];
    std::snprintf(package_name, sizeof package_name, "table-test-%d", round++);
    Package* p = keep(in, fresh_package(package_name));
    int n = stressed() ? c.stressed_entries : c.entries;
    std::vector<Bind*> binds(n);
    std::vector<BindList*> lists(n);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(find_or_create_bind(in, p, name("table-test-bind", i), &binds[i]), 0);
      EXPECT_EQ(binds[i]->home, p);
      // Names made earlier stay found while the table grows.
      if ((i & (i + 1)) == 0) {
        for (int j = 0; j <= i; ++j) ASSERT_EQ(find_bind(p, binds[j]->name), binds[j]) << n << " " << j;
      }
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(resolve_symbol(in, p, symbol("table-test-bind", i), &lists[i]), 0);
    EXPECT_EQ(bind_table_count(p), uint32_t(n));
    EXPECT_EQ(resolution_cache_count(p), uint32_t(n));
    expect_doubling_size(bind_table_count(p), bind_table_size(p), "bind table");
    expect_doubling_size(resolution_cache_count(p), resolution_cache_size(p), "resolution cache");
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(find_bind(p, binds[i]->name), binds[i]) << n << " " << i;
      Bind* again = nullptr;
      ASSERT_EQ(find_or_create_bind(in, p, binds[i]->name, &again), 0);
      EXPECT_EQ(again, binds[i]);
      BindList* list = nullptr;
      ASSERT_EQ(resolve_symbol(in, p, lists[i]->symbol, &list), 0);
      EXPECT_EQ(list, lists[i]);
      EXPECT_EQ(bind_lookup(list, NS_DYNAMIC, p), binds[i]);
    }
    EXPECT_EQ(bind_table_count(p), uint32_t(n));
    EXPECT_EQ(resolution_cache_count(p), uint32_t(n));
    // Every entry is walked once.
    uint32_t walked = 0;
    for_each_bind(p, [&](Bind*) { ++walked; });
    EXPECT_EQ(walked, uint32_t(n));
    walked = 0;
    for_each_bind_list(p, [&](BindList*) { ++walked; });
    EXPECT_EQ(walked, uint32_t(n));
    stack_set_depth(in, depth);
  }
}

// Many packages, each with its own binds, through defpackage-like creation: each keeps
// its entries apart, and the collector keeps them all (the tables are marked through the
// packages only).
TEST_F(PackageTableTest, ManyPackagesKeepTheirOwnBinds) {
  const int packages = stressed() ? 60 : 2000;
  uint32_t depth = stack_depth(in);
  std::vector<Package*> made(packages);
  StringObject* shared = name("table-test-shared", 0);
  for (int i = 0; i < packages; ++i) {
    char package_name[40];
    std::snprintf(package_name, sizeof package_name, "table-test-package-%d", i);
    made[i] = fresh_package(package_name);
    Bind* b = nullptr;
    ASSERT_EQ(find_or_create_bind(in, made[i], shared, &b), 0);
    bind_set(b, NS_VARIABLE, make_integer(i));
  }
  ASSERT_EQ(gc_collect(vm(), in), 0);
  expect_doubling_size(bind_table_count(islisp_package()), bind_table_size(islisp_package()), "islisp");
  for (int i = 0; i < packages; ++i) {
    char package_name[40];
    std::snprintf(package_name, sizeof package_name, "table-test-package-%d", i);
    Bind* naming = find_bind(islisp_package(), str(in, package_name));
    ASSERT_NE(naming, nullptr) << package_name;
    EXPECT_TRUE(same(bind_get(naming, NS_PACKAGE), package_value(made[i])));
    Bind* b = find_bind(made[i], shared);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->home, made[i]);
    EXPECT_TRUE(same(bind_get(b, NS_VARIABLE), make_integer(i)));
    EXPECT_EQ(bind_table_count(made[i]), 1u);
  }
  stack_set_depth(in, depth);
}

// A package nothing refers to any more is reclaimed with the arrays its tables grew
// through (under the sanitizers a fault here is a double free or a use after free).
TEST_F(PackageTableTest, UnreachablePackageIsReclaimedWithItsTables) {
  for (int round = 0; round < 3; ++round) {
    uint32_t depth = stack_depth(in);
    Package* p = nullptr;
    ASSERT_EQ(make_package(in, nullptr, nullptr, nullptr, islisp_package(), &p), 0);
    keep(in, p);
    for (int i = 0; i < 40; ++i) {
      Bind* b;
      ASSERT_EQ(find_or_create_bind(in, p, name("table-test-dropped", i), &b), 0);
      BindList* l;
      ASSERT_EQ(resolve_symbol(in, p, symbol("table-test-dropped", i), &l), 0);
    }
    EXPECT_GT(bind_table_size(p), PACKAGE_TABLE_INITIAL_SIZE);
    stack_set_depth(in, depth);
    ASSERT_EQ(gc_collect(vm(), in), 0);
    ASSERT_EQ(gc_collect(vm(), in), 0);
  }
}

// One context fills a package (its bind table and resolution cache grow many times)
// while others look up, without the lock, names that were there before: no lookup may
// miss, whatever point of a growth it meets. The readers also look up the names the
// writer has published so far.
TEST_F(PackageTableTest, ReadersRacingGrowthNeverMissAnEntry) {
  const int early = 64;
  const int late = stressed() ? 400 : 40000;
  Package* p = keep(in, fresh_package("table-test-race"));
  std::vector<StringObject*> names(early + late);
  std::vector<Bind*> binds(early + late);
  for (int i = 0; i < early + late; ++i) names[i] = name("table-test-race", i);
  for (int i = 0; i < early; ++i) ASSERT_EQ(find_or_create_bind(in, p, names[i], &binds[i]), 0);
  std::atomic<int> published{early};
  std::atomic<bool> done{false};
  std::atomic<long> misses{0};
  constexpr int threads = 4;
  int failures = run_in_contexts(vm_, in, threads, [&](Interp* k, int t) {
    if (t == 0) {
      bool ok = true;
      for (int i = early; i < early + late && ok; ++i) {
        Bind* b;
        ok = find_or_create_bind(k, p, names[i], &b) == 0;
        binds[i] = b;
        published.store(i + 1, std::memory_order_release);
        BindList* list;
        ok = ok && resolve_symbol(k, p, sym(k, string_bytes(names[i])), &list) == 0;
      }
      done.store(true);
      return ok;
    }
    uint32_t seed = uint32_t(t) * 2654435761u;
    while (!done.load()) {
      for (int i = 0; i < early; ++i)
        if (find_bind(p, names[i]) != binds[i]) misses.fetch_add(1);
      int known = published.load(std::memory_order_acquire);
      seed = seed * 1664525u + 1013904223u;
      int j = int(seed % uint32_t(known));
      if (find_bind(p, names[j]) == nullptr) misses.fetch_add(1);
      // A safe point, so that the writer's collections can proceed.
      if (check_interrupt(k)) return false;
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(bind_table_count(p), uint32_t(early + late));
  for (int i = 0; i < early + late; ++i) ASSERT_EQ(find_bind(p, names[i]), binds[i]) << i;
}

// Two contexts making the same names in one package at the same time, while the table
// grows: one Bind per name.
TEST_F(PackageTableTest, ContextsMakingTheSameNamesShareOneBind) {
  const int n = stressed() ? 200 : 5000;
  Package* p = keep(in, fresh_package("table-test-shared-names"));
  std::vector<StringObject*> names(n);
  for (int i = 0; i < n; ++i) names[i] = name("table-test-same", i);
  constexpr int threads = 3;
  std::vector<std::vector<Bind*>> got(threads, std::vector<Bind*>(n));
  int failures = run_in_contexts(vm_, in, threads, [&](Interp* k, int t) {
    for (int i = 0; i < n; ++i) {
      int j = (i + t * n / threads) % n;  // each context starts elsewhere
      if (find_or_create_bind(k, p, names[j], &got[t][j])) return false;
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bind_table_count(p), uint32_t(n));
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < threads; ++t) ASSERT_EQ(got[t][i], find_bind(p, names[i])) << i << " " << t;
}

}  // namespace
}  // namespace vorn
