// The fused instructions: a comparison or an addition of a local variable (a slot
// addressed from the stack top) and an integer constant or a second local, pushing
// the result. Integers take an inline path; everything else is handed to the
// primitive's body, so the results and errors are those of the primitive.
#include "builtins/primitives.h"
#include "core/interp.h"
#include "vm/call.h"
#include "vm/handlers.h"
#include "vm/vm_internal.h"

namespace vorn::vm {

namespace {

enum class Compare { EQUAL, NOT_EQUAL, LESS, LESS_EQUAL };
enum class Arith { ADD, SUBTRACT };

inline int push_bool(Interp* in, bool b) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, truth(in, b));
  return 0;
}

inline int push_value(Interp* in, Value v) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, v);
  return 0;
}

// Anything but two integers goes to the primitive itself (its body, called with the two
// values pushed), so the results and errors are exactly the primitive's.
inline int through_primitive(Interp* in, Value a, Value b, int primitive) {
  if (poll(in) != 0) return -1;
  stack_push_reserved(in, a);
  if (stack_push(in, b) != 0) return -1;
  return call_primitive(in, uint32_t(primitive), 2);
}

constexpr bool holds(Compare how, int32_t x, int32_t y) {
  switch (how) {
    case Compare::EQUAL: return x == y;
    case Compare::NOT_EQUAL: return x != y;
    case Compare::LESS: return x < y;
    case Compare::LESS_EQUAL: return x <= y;
  }
  return false;
}

constexpr int compare_primitive(Compare how) {
  switch (how) {
    case Compare::EQUAL: return PRIM_NUM_EQ;
    case Compare::NOT_EQUAL: return PRIM_NUM_NE;
    case Compare::LESS: return PRIM_NUM_LT;
    case Compare::LESS_EQUAL: return PRIM_NUM_LE;
  }
  return PRIM_NUM_EQ;
}

// The whole instruction on its two operand values: the safe point, the integer case,
// then the primitive.
int compare_general(Interp* in, Value a, Value b, Compare how) {
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER) return push_bool(in, holds(how, integer_of(a), integer_of(b)));
  return through_primitive(in, a, b, compare_primitive(how));
}

int arith_general(Interp* in, Value a, Value b, Arith op) {
  int32_t r;
  bool overflow = op == Arith::ADD ? __builtin_add_overflow(integer_of(a), integer_of(b), &r)
                                   : __builtin_sub_overflow(integer_of(a), integer_of(b), &r);
  if (a.tag == TAG_INTEGER && b.tag == TAG_INTEGER && !overflow) return push_value(in, make_integer(r));
  return through_primitive(in, a, b, op == Arith::ADD ? PRIM_ADD : PRIM_SUB);
}

// Where the two operands of a fused instruction come from. A handler receives the
// instruction's immediates as (x, y), the last one first: local-constant (k, l),
// constant-local (l, k), local-local (l2, l1); the operation's first value is the
// first of the instruction.
enum class Form : uint32_t { LOCAL_CONSTANT, CONSTANT_LOCAL, LOCAL_LOCAL };

template <Form F>
inline Value first_operand(const Interp* in, int32_t x, int32_t y) {
  return F == Form::CONSTANT_LOCAL ? make_integer(y) : in->sp[y];
}
template <Form F>
inline Value second_operand(const Interp* in, int32_t x, int32_t y) {
  return F == Form::LOCAL_CONSTANT ? make_integer(x) : in->sp[x];
}

// The integer case's test: both operands integers (constants always are).
template <Form F>
inline bool integer_operands(const Interp* in, int32_t x, int32_t y) {
  return (F == Form::CONSTANT_LOCAL || in->sp[y].tag == TAG_INTEGER) &&
         (F == Form::LOCAL_CONSTANT || in->sp[x].tag == TAG_INTEGER);
}

// Which general case a fused instruction hands over: the operation and the form.
constexpr uint32_t COMPARE_KINDS = 4;
constexpr uint32_t compare_kind(Compare how, Form f) { return uint32_t(how) * 3 + uint32_t(f); }
constexpr uint32_t arith_kind(Arith op, Form f) { return (COMPARE_KINDS + uint32_t(op)) * 3 + uint32_t(f); }

}  // namespace
}  // namespace vorn::vm

// The general case of every fused instruction, from the handler's operands and the kind,
// behind a fixed name and calling convention for the call from general() below.
#if defined(__i386__)
extern "C" [[gnu::regparm(3), gnu::used, gnu::noinline]] int vorn_fused_general(vorn::Interp* in, int32_t x,
                                                                                  int32_t y, uint32_t kind);
#else
extern "C" [[gnu::noinline]] int vorn_fused_general(vorn::Interp* in, int32_t x, int32_t y, uint32_t kind);
#endif
int vorn_fused_general(vorn::Interp* in, int32_t x, int32_t y, uint32_t kind) {
  using namespace vorn;
  using namespace vorn::vm;
  Value a, b;
  switch (Form(kind % 3)) {
    case Form::LOCAL_CONSTANT:
      a = first_operand<Form::LOCAL_CONSTANT>(in, x, y), b = second_operand<Form::LOCAL_CONSTANT>(in, x, y);
      break;
    case Form::CONSTANT_LOCAL:
      a = first_operand<Form::CONSTANT_LOCAL>(in, x, y), b = second_operand<Form::CONSTANT_LOCAL>(in, x, y);
      break;
    default:
      a = first_operand<Form::LOCAL_LOCAL>(in, x, y), b = second_operand<Form::LOCAL_LOCAL>(in, x, y);
      break;
  }
  uint32_t op = kind / 3;
  if (op < COMPARE_KINDS) return compare_general(in, a, b, Compare(op));
  return arith_general(in, a, b, Arith(op - COMPARE_KINDS));
}

namespace vorn::vm {
namespace {

// Hands the instruction to its general case. On i386 the call is made from the asm
// statement, unseen by the compiler, so that the handler stays a leaf on its inline case
// (no frame, no stack realignment) and keeps little in registers; vorn_fused_general
// realigns the stack itself, like every routine that generated code calls. On x86-64 it
// is an ordinary call in tail position, which the compiler makes a jump.
template <uint32_t Kind>
inline int general(Interp* in, int32_t x, int32_t y) {
#if defined(__i386__)
  int status;
  __asm__ __volatile__(
      "push %[kind]\n\t"
      "call vorn_fused_general\n\t"
      "add $4, %%esp"
      : "=a"(status), "+d"(x), "+c"(y)
      : "a"(in), [kind] "i"(Kind)
      : "memory", "cc");
  return status;
#else
  return vorn_fused_general(in, x, y, Kind);
#endif
}

// The inline case: two integers and no safe point pending; the result is pushed.
inline void push_result(Interp* in, Value v) {
  Value* sp = in->sp;
  sp[1] = v;
  in->sp = sp + 1;
}

template <Compare how, Form F>
inline int compare(Interp* in, int32_t x, int32_t y) {
  if (__builtin_expect(integer_operands<F>(in, x, y) && !safepoint_pending(in), 1)) {
    int32_t a = integer_of(first_operand<F>(in, x, y)), b = integer_of(second_operand<F>(in, x, y));
    push_result(in, truth(in, holds(how, a, b)));
    return 0;
  }
  return general<compare_kind(how, F)>(in, x, y);
}

template <Arith op, Form F>
inline int arith(Interp* in, int32_t x, int32_t y) {
  int32_t r;
  if (__builtin_expect(integer_operands<F>(in, x, y) && !safepoint_pending(in), 1)) {
    int32_t a = integer_of(first_operand<F>(in, x, y)), b = integer_of(second_operand<F>(in, x, y));
    bool overflow = op == Arith::ADD ? __builtin_add_overflow(a, b, &r) : __builtin_sub_overflow(a, b, &r);
    if (__builtin_expect(!overflow, 1)) {
      push_result(in, make_integer(r));
      return 0;
    }
  }
  return general<arith_kind(op, F)>(in, x, y);
}

// eq and eql of a value and an integer constant: only that integer is eql to it.
inline bool eql_integer(Value a, int32_t k) { return a.tag == TAG_INTEGER && integer_of(a) == k; }

inline const Value& local(const Interp* in, int32_t offset) { return in->sp[offset]; }

}  // namespace

int VORN_STDCALL op_num_eq_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::EQUAL, Form::LOCAL_CONSTANT>(in, k, l);
}
int VORN_STDCALL op_num_eq_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::EQUAL, Form::LOCAL_LOCAL>(in, l2, l1);
}
int VORN_STDCALL op_num_ne_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::NOT_EQUAL, Form::LOCAL_CONSTANT>(in, k, l);
}
int VORN_STDCALL op_num_ne_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::NOT_EQUAL, Form::LOCAL_LOCAL>(in, l2, l1);
}
int VORN_STDCALL op_lt_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::LESS, Form::LOCAL_CONSTANT>(in, k, l);
}
int VORN_STDCALL op_lt_kl(int32_t l, int32_t k, Interp* in) {
  return compare<Compare::LESS, Form::CONSTANT_LOCAL>(in, l, k);
}
int VORN_STDCALL op_lt_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::LESS, Form::LOCAL_LOCAL>(in, l2, l1);
}
int VORN_STDCALL op_le_lk(int32_t k, int32_t l, Interp* in) {
  return compare<Compare::LESS_EQUAL, Form::LOCAL_CONSTANT>(in, k, l);
}
int VORN_STDCALL op_le_kl(int32_t l, int32_t k, Interp* in) {
  return compare<Compare::LESS_EQUAL, Form::CONSTANT_LOCAL>(in, l, k);
}
int VORN_STDCALL op_le_ll(int32_t l2, int32_t l1, Interp* in) {
  return compare<Compare::LESS_EQUAL, Form::LOCAL_LOCAL>(in, l2, l1);
}
int VORN_STDCALL op_add_lk(int32_t k, int32_t l, Interp* in) {
  return arith<Arith::ADD, Form::LOCAL_CONSTANT>(in, k, l);
}
int VORN_STDCALL op_add_ll(int32_t l2, int32_t l1, Interp* in) {
  return arith<Arith::ADD, Form::LOCAL_LOCAL>(in, l2, l1);
}
int VORN_STDCALL op_sub_lk(int32_t k, int32_t l, Interp* in) {
  return arith<Arith::SUBTRACT, Form::LOCAL_CONSTANT>(in, k, l);
}
int VORN_STDCALL op_sub_kl(int32_t l, int32_t k, Interp* in) {
  return arith<Arith::SUBTRACT, Form::CONSTANT_LOCAL>(in, l, k);
}
int VORN_STDCALL op_sub_ll(int32_t l2, int32_t l1, Interp* in) {
  return arith<Arith::SUBTRACT, Form::LOCAL_LOCAL>(in, l2, l1);
}
int VORN_STDCALL op_eq_lk(int32_t k, int32_t l, Interp* in) {
  return push_bool(in, eql_integer(local(in, l), k));
}
int VORN_STDCALL op_eq_ll(int32_t l2, int32_t l1, Interp* in) {
  return push_bool(in, value_eql(local(in, l1), local(in, l2)));
}
int VORN_STDCALL op_eql_lk(int32_t k, int32_t l, Interp* in) {
  return push_bool(in, eql_integer(local(in, l), k));
}
int VORN_STDCALL op_eql_ll(int32_t l2, int32_t l1, Interp* in) {
  return push_bool(in, value_eql(local(in, l1), local(in, l2)));
}
int VORN_STDCALL op_equal_lk(int32_t k, int32_t l, Interp* in) {
  Value a = local(in, l);
  return push_bool(in, a.tag == TAG_INTEGER ? integer_of(a) == k : value_equal(a, make_integer(k)));
}
int VORN_STDCALL op_equal_ll(int32_t l2, int32_t l1, Interp* in) {
  return push_bool(in, value_equal(local(in, l1), local(in, l2)));
}

}  // namespace vorn::vm
