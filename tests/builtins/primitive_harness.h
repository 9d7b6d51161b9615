// A fixture for calling primitive bodies directly under the stack protocol, keeping
// test data reachable across collections, and reading the condition an error left.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "builtins/primitives.h"
#include "core/class_bits.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/interp.h"
#include "core/startup.h"
#include "test_support.h"
#include "types/array.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/string.h"

namespace vorn {

class PrimitiveTest : public InterpTest {
 protected:
  // Keeps v reachable for the rest of the test (the env stack is a root).
  Value keep(Value v) {
    EXPECT_EQ(env_stack_push(in, v), 0);
    return v;
  }

  // A fresh mutable list of the items, kept. The items must be immediates or kept.
  Value list(const std::vector<Value>& items) { return dotted(items, NIL_VALUE); }
  Value dotted(const std::vector<Value>& items, Value tail) {
    uint32_t depth = stack_depth(in);
    EXPECT_EQ(stack_push(in, tail), 0);
    for (auto it = std::rbegin(items); it != std::rend(items); ++it) {
      Value cell;
      EXPECT_EQ(make_cons(in, *it, stack_top(in), &cell), 0);
      *in->sp = cell;
    }
    Value result = stack_top(in);
    stack_set_depth(in, depth);
    return keep(result);
  }
  // A list of the integers from..to-1.
  Value range(int32_t from, int32_t to) {
    uint32_t depth = stack_depth(in);
    EXPECT_EQ(stack_push(in, NIL_VALUE), 0);
    for (int32_t i = to; i-- > from;) {
      Value cell;
      EXPECT_EQ(make_cons(in, make_integer(i), stack_top(in), &cell), 0);
      *in->sp = cell;
    }
    Value result = stack_top(in);
    stack_set_depth(in, depth);
    return keep(result);
  }
  // A mutable string, kept.
  Value str(const char* text) {
    Value s;
    EXPECT_EQ(make_string(in, uint32_t(std::strlen(text)), 0, &s), 0);
    std::memcpy(string_bytes(record_of<StringObject>(s)), text, std::strlen(text));
    return keep(s);
  }
  // A mutable vector of the items, kept.
  Value vec(const std::vector<Value>& items) {
    Value v;
    EXPECT_EQ(make_vector(in, uint32_t(items.size()), NIL_VALUE, &v), 0);
    Value* e = vector_elements(record_of<GeneralVector>(v));
    for (Value x : items) *e++ = x;
    return keep(v);
  }
  // Marks a list's cells (or a string, vector or array) as a literal.
  static Value literal(Value v) {
    if (v.tag == TAG_CONS) {
      for (Value c = v; c.tag == TAG_CONS; c = cdr(c)) block_set_immutable(record_of<ConsCell>(c));
    } else if (value_is_heap(v)) {
      block_set_immutable(record_of<void>(v));
    }
    return v;
  }
  static Value i(int32_t n) { return make_integer(n); }
  static Value ch(char c) { return make_character(uint8_t(c)); }
  static Value fn(int primitive) { return make_primitive(uint32_t(primitive)); }
  static Value t() { return predefined_symbol_value(PSYM_T); }

  // Pushes the arguments and calls the body of the primitive the way compiled code
  // does. On success checks that exactly the result replaced the arguments and
  // stores it in *out; on failure restores the depth and leaves exit_state alone.
  int call(int primitive, const std::vector<Value>& args, Value* out = nullptr) {
    exit_clear(in);
    uint32_t depth = stack_depth(in);
    for (Value a : args) EXPECT_EQ(stack_push(in, a), 0);
    const PrimitiveRow& row = primitive_table[primitive];
    int status = row.fixed_body ? row.fixed_body(in) : row.counted_body(uint32_t(args.size()), in);
    if (status == 0) {
      EXPECT_EQ(stack_depth(in), depth + 1) << row.name << " left the stack unbalanced";
      EXPECT_FALSE(exit_pending(in));
      if (out) *out = stack_top(in);
    } else {
      EXPECT_TRUE(exit_pending(in)) << row.name << " failed without a reason";
    }
    stack_set_depth(in, depth);
    return status;
  }
  // The printed result of a successful call, or "!" and the error's name.
  std::string run(int primitive, const std::vector<Value>& args) {
    Value out;
    if (call(primitive, args, &out) != 0) return "!" + error_name();
    return text(out);
  }

  // ---- the pending condition -----------------------------------------------------
  Condition* pending_condition() {
    Value e = exit_get(in);
    return e.tag == TAG_CONDITION ? record_of<Condition>(e) : nullptr;
  }
  std::string error_name() {
    if (exit_is_interrupt(in)) return "interrupt";
    Condition* c = pending_condition();
    if (c == nullptr || c->name == nullptr) return "?";
    return std::string(string_bytes(c->name), string_length(c->name));
  }
  // For a domain-error: the expected class bits and the offending object.
  uint32_t error_expected_class() {
    Condition* c = pending_condition();
    return c && c->slot_a.tag == TAG_BUILT_IN_CLASS ? c->slot_a.payload : 0xFFFFFFFFu;
  }
  Value error_object() {
    Condition* c = pending_condition();
    return c ? c->slot_b : UNBOUND_VALUE;
  }

  // ---- a small printer for comparing results --------------------------------------
  std::string text(Value v) {
    switch (v.tag) {
      case TAG_NIL:
        return "nil";
      case TAG_INTEGER:
        return std::to_string(integer_of(v));
      case TAG_FLOAT: {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f", double(float_of(v)));
        return buffer;
      }
      case TAG_CHARACTER:
        return std::string("#\\") + char(character_of(v));
      case TAG_SYMBOL:
        return value_same(v, t()) ? "t" : "#sym";
      case TAG_PRIMITIVE_FUNCTION:
        return std::string("#'") + primitive_table[v.payload].name;
      case TAG_STRING: {
        StringObject* s = record_of<StringObject>(v);
        return "\"" + std::string(string_bytes(s), string_length(s)) + "\"";
      }
      case TAG_VECTOR: {
        GeneralVector* g = record_of<GeneralVector>(v);
        std::string r = "#(";
        for (uint32_t k = 0; k < g->count; ++k) r += (k ? " " : "") + text(vector_elements(g)[k]);
        return r + ")";
      }
      case TAG_ARRAY: {
        GeneralArray* a = record_of<GeneralArray>(v);
        std::string r = "#" + std::to_string(a->rank) + "a[";
        for (uint32_t k = 0; k < array_total(a); ++k) r += (k ? " " : "") + text(array_elements(a)[k]);
        return r + "]";
      }
      case TAG_CONS: {
        std::string r = "(";
        Value c = v;
        for (int n = 0; c.tag == TAG_CONS; c = cdr(c), ++n) {
          if (n == 50) return r + " ...)";
          r += (n ? " " : "") + text(car(c));
        }
        if (c.tag != TAG_NIL) r += " . " + text(c);
        return r + ")";
      }
      default:
        return "#<" + std::to_string(v.tag) + ">";
    }
  }
};

}  // namespace vorn
