// A fixture for the object-system unit tests: an interpreter, a small s-expression
// builder for definition forms (symbols, keywords, qualified names, integers, lists),
// and lookups of classes and generic functions by name. Values the tests keep are
// held on the value stack and addressed by depth, as the collector requires.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/interp.h"
#include "core/startup.h"
#include "objects/class.h"
#include "objects/generic.h"
#include "objects/object_support.h"
#include "test_support.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

class ObjectsTest : public InterpTest {
 protected:
  // Pushes the datum written in text and returns its depth.
  uint32_t Push(const char* text) {
    const char* p = text;
    uint32_t depth = stack_depth(in);
    EXPECT_TRUE(ParseDatum(&p)) << "cannot build " << text;
    EXPECT_EQ(stack_depth(in), depth + 1);
    return depth + 1;
  }
  Value At(uint32_t depth) { return *stack_slot(in, depth); }
  // Pushes a value and returns its depth.
  uint32_t Keep(Value v) {
    EXPECT_EQ(stack_push(in, v), 0);
    return stack_depth(in);
  }

  Value Sym(const char* name) {
    uint32_t d = Push(name);
    Value v = At(d);
    stack_pop(in);  // symbols stay alive through the names tests resolve or define
    return v;
  }

  // Runs one of the executors on the form written in text: 0 or -1.
  int Run(int (*executor)(Interp*, Value, Value*), const char* text) {
    uint32_t base = stack_depth(in);
    uint32_t d = Push(text);
    Value out;
    int status = executor(in, At(d), &out);
    stack_set_depth(in, base);
    return status;
  }
  int Defclass(const char* text) { return Run(execute_defclass, text); }
  void MustDefclass(const char* text) { ASSERT_EQ(Defclass(text), 0) << text << ": " << ErrorName(); }

  // The value a name holds in a namespace, as seen from the current package.
  Value Lookup(const char* name, int ns) {
    uint32_t d = Push(name);
    BindList* list;
    int status = resolve_symbol(in, in->current_package, record_of<Symbol>(At(d)), &list);
    stack_pop(in);
    if (status != 0) return UNBOUND_VALUE;
    Bind* b = bind_lookup(list, ns, in->current_package);
    return b ? bind_get(b, ns) : UNBOUND_VALUE;
  }
  Value ClassNamed(const char* name) { return Lookup(name, NS_CLASS); }
  GenericFunction* GenericNamed(const char* name) {
    Value g = Lookup(name, NS_FUNCTION);
    return g.tag == TAG_GENERIC_FUNCTION ? record_of<GenericFunction>(g) : nullptr;
  }

  // A new instance of the named class, pushed; its depth.
  uint32_t NewInstance(const char* class_name) {
    Value i = UNBOUND_VALUE;
    EXPECT_EQ(make_instance(in, ClassNamed(class_name), &i), 0) << ErrorName();
    return Keep(i);
  }

  // Calls the generic function named with the values at the given depths (in order);
  // 0 with the result in *out, or -1.
  int Call(const char* name, std::initializer_list<uint32_t> args, Value* out) {
    uint32_t base = stack_depth(in);
    for (uint32_t d : args)
      if (stack_push(in, At(d)) != 0) return -1;
    GenericFunction* g = GenericNamed(name);
    EXPECT_NE(g, nullptr) << name;
    if (!g) return -1;
    int status = call_generic_function(in, g, uint32_t(args.size()));
    if (status == 0) {
      EXPECT_EQ(stack_depth(in), base + 1);
      *out = stack_top(in);
    }
    stack_set_depth(in, base);
    return status;
  }

  // The name of the condition in exit_state ("" when none), clearing it.
  std::string ErrorName() {
    Value e = in->exit_state;
    exit_clear(in);
    if (e.tag != TAG_CONDITION) return e.tag == TAG_UNBOUND ? "" : "<exit>";
    return string_bytes(record_of<Condition>(e)->name);
  }
  // The first operand (the expected class of a domain error) of the pending condition.
  Value ErrorExpectedClass() {
    Value e = in->exit_state;
    return e.tag == TAG_CONDITION ? record_of<Condition>(e)->slot_a : UNBOUND_VALUE;
  }

  Value SlotOf(uint32_t instance_depth, const char* slot) {
    Value v = UNBOUND_VALUE;
    Value s = Sym(slot);
    if (!slot_lookup(record_of<Instance>(At(instance_depth)), record_of<Symbol>(s), &v)) return UNBOUND_VALUE;
    return v;
  }

  Value T() { return predefined_symbol_value(PSYM_T); }

  // The effective methods a generic function has cached.
  static uint32_t CachedEntries(const GenericFunction* g) {
    uint32_t n = 0;
    for (EffectiveMethod* e : g->cache)
      for (; e; e = e->next) ++n;
    return n;
  }

 private:
  static bool Delimiter(char c) { return c == 0 || c == '(' || c == ')' || std::isspace(uint8_t(c)); }

  bool ParseDatum(const char** p) {
    while (std::isspace(uint8_t(**p))) ++*p;
    if (**p == '(') {
      ++*p;
      uint32_t first = stack_depth(in) + 1;
      uint32_t count = 0;
      bool dotted = false;
      for (;;) {
        while (std::isspace(uint8_t(**p))) ++*p;
        if (**p == ')') {
          ++*p;
          break;
        }
        if (**p == 0) return false;
        if (**p == '.' && Delimiter((*p)[1])) {
          ++*p;
          if (!ParseDatum(p)) return false;
          dotted = true;
          continue;
        }
        if (!ParseDatum(p)) return false;
        ++count;
      }
      // Cons from the last element (or the dotted tail) back to the first.
      if (!dotted && stack_push(in, NIL_VALUE) != 0) return false;
      for (uint32_t k = count; k-- > 0;) {
        Value cell;
        if (make_cons(in, *stack_slot(in, first + k), stack_top(in), &cell) != 0) return false;
        *stack_slot(in, stack_depth(in)) = cell;
      }
      *stack_slot(in, first) = stack_top(in);
      stack_set_depth(in, first);
      return true;
    }
    std::string token;
    while (!Delimiter(**p)) token += *(*p)++;
    if (token.empty()) return false;
    char* end;
    long n = std::strtol(token.c_str(), &end, 10);
    if (*end == 0 && (std::isdigit(uint8_t(token[0])) || token.size() > 1)) return stack_push(in, make_integer(int32_t(n))) == 0;
    if (token == "nil") return stack_push(in, NIL_VALUE) == 0;
    bool keyword = token[0] == ':';
    if (keyword) token.erase(0, 1);
    // Components separated by ':', interned and listed.
    uint32_t first = stack_depth(in) + 1;
    uint32_t count = 0;
    size_t start = 0;
    for (;;) {
      size_t colon = token.find(':', start);
      std::string part = token.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      StringObject* s;
      if (intern_string(in, part.c_str(), &s) != 0 || stack_push(in, string_value(s)) != 0) return false;
      ++count;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (stack_push(in, NIL_VALUE) != 0) return false;
    for (uint32_t k = count; k-- > 0;) {
      Value cell;
      if (make_cons(in, *stack_slot(in, first + k), stack_top(in), &cell) != 0) return false;
      *stack_slot(in, stack_depth(in)) = cell;
    }
    Symbol* sym;
    if (intern_symbol(in, stack_top(in), keyword, &sym) != 0) return false;
    stack_set_depth(in, first);
    *stack_slot(in, first) = symbol_value(sym);
    return true;
  }
};

}  // namespace vorn
