// Bodies of the list primitives: consp to assoc, the six mapping functions included.
// Arguments and results follow the primitive stack protocol (builtins/primitives.h);
// every walk over a user list polls the interrupt flag and refuses a circular list.
// Mapping calls functions through call_function_value and addresses its arguments by
// depth, since each call may grow and move the stack.
#include "builtins/primitives.h"
#include "core/heap.h"
#include "builtins/support.h"
#include "types/cons.h"
#include "vm/call.h"

namespace vorn {

namespace {

// More conses than the 32-bit address space can hold are refused at once.
constexpr uint64_t MAX_LIST_CELLS = (uint64_t(1) << 32) / sizeof(ConsCell);

// The last cons of list (nil when list is not a cons), stepping along the cdr chain;
// a circular list has none: domain-error <list> with the object reported.
int last_cons(Interp* in, Value list, Value reported, Value* out) {
  if (list.tag != TAG_CONS) {
    *out = NIL_VALUE;
    return 0;
  }
  ListWalk walk(reported);
  Value cell = list;
  for (;;) {
    Value next = cdr(cell);
    if (next.tag != TAG_CONS) break;
    cell = next;
    if (walk.step(in, cell) != 0) return -1;
  }
  *out = cell;
  return 0;
}

}  // namespace

// ---- predicates, cons, car, cdr ---------------------------------------------------------

int VORN_STDCALL prim_consp(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_CONS);
  return 0;
}

int VORN_STDCALL prim_null(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_NIL);
  return 0;
}

int VORN_STDCALL prim_listp(Interp* in) {
  *in->sp = truth_value(in, in->sp->tag == TAG_CONS || in->sp->tag == TAG_NIL);
  return 0;
}

namespace {
// cons by the general allocator, out of line so that the inline case needs no frame.
[[gnu::noinline]] int cons_slow(Interp* in) {
  // Both arguments are on the stack, so the allocation cannot lose them.
  Value cell;
  if (make_cons_unprotected(in, in->sp[-1], in->sp[0], &cell) != 0) return -1;
  in->sp[-1] = cell;
  stack_pop(in);
  return 0;
}
}  // namespace

int VORN_STDCALL prim_cons(Interp* in) {
  Value* sp = in->sp;
  void* block = heap_alloc_quick(in, 3);
  if (block == nullptr) return cons_slow(in);
  ConsCell* c = static_cast<ConsCell*>(block);
  cons_init(c, cons_run_mark(c), sp[-1], sp[0]);
  sp[-1] = cons_value(c);
  in->sp = sp - 1;
  return 0;
}

namespace {
// The error of car and cdr, out of line so that their common path stays a leaf.
[[gnu::noinline]] int not_a_cons(Interp* in) { return fail_domain(in, CLASS_CONS, *in->sp); }
}  // namespace

int VORN_STDCALL prim_car(Interp* in) {
  Value* sp = in->sp;
  if (sp->tag != TAG_CONS) return not_a_cons(in);
  *sp = cons_car(record_of<ConsCell>(*sp));
  return 0;
}

int VORN_STDCALL prim_cdr(Interp* in) {
  Value* sp = in->sp;
  if (sp->tag != TAG_CONS) return not_a_cons(in);
  *sp = cons_cdr(record_of<ConsCell>(*sp));
  return 0;
}

// (set-car obj cons) and (set-cdr obj cons): the result is obj.
int VORN_STDCALL prim_set_car(Interp* in) {
  Value target = in->sp[0];
  if (target.tag != TAG_CONS) return fail_domain(in, CLASS_CONS, target);
  ConsCell* cell = record_of<ConsCell>(target);
  if (block_is_immutable(cell)) return fail_immutable(in, target);
  cons_set_car(cell, in->sp[-1]);
  stack_pop(in);
  return 0;
}

int VORN_STDCALL prim_set_cdr(Interp* in) {
  Value target = in->sp[0];
  if (target.tag != TAG_CONS) return fail_domain(in, CLASS_CONS, target);
  ConsCell* cell = record_of<ConsCell>(target);
  if (block_is_immutable(cell)) return fail_immutable(in, target);
  cons_set_cdr(cell, in->sp[-1]);
  stack_pop(in);
  return 0;
}

// ---- building lists ---------------------------------------------------------------------

// (create-list i [initial-element]): the slot of i becomes the accumulator.
int VORN_STDCALL prim_create_list(uint32_t count, Interp* in) {
  if (count < 1 || count > 2) return fail_arity(in);
  if (push_defaults(in, count, 2, NIL_VALUE) != 0) return -1;
  uint32_t base = args_base(in, 2);
  Value i = arg_at(in, base);
  if (i.tag != TAG_INTEGER || integer_of(i) < 0) return fail_domain(in, CLASS_INTEGER, i);
  uint32_t n = uint32_t(integer_of(i));
  if (n > MAX_LIST_CELLS) return fail_error(in, ERR_CANNOT_CREATE_CONS);
  if (n == 0) return return_at(in, base, NIL_VALUE);
  Value list;
  if (make_list_cells(in, n, arg_at(in, base + 1), NIL_VALUE, &list) != 0) return -1;
  return return_at(in, base, list);
}

// (list obj...): the cells are made at once, their cars read from the argument slots.
int VORN_STDCALL prim_list(uint32_t count, Interp* in) {
  if (count == 0) return return_pushed(in, NIL_VALUE);
  uint32_t base = args_base(in, count);
  Value list;
  if (make_list_from_slots(in, base, count, NIL_VALUE, &list) != 0) return -1;
  return return_at(in, base, list);
}

namespace {

// A fresh reversed copy of the list on top of the stack; the argument is unchanged. The
// list is walked once to count its cells (and refuse an improper or circular list),
// then copied in runs of cells, each filled from its last cell back.
int reverse_top(Interp* in) {
  uint32_t base = stack_depth(in);
  Value list = arg_at(in, base);
  ListWalk walk(list);
  uint32_t remaining = 0;
  Value rest = list;
  for (; rest.tag == TAG_CONS; rest = cdr(rest)) {
    if (walk.step(in, rest) != 0) return -1;
    ++remaining;
  }
  if (rest.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, list);
  if (stack_push(in, NIL_VALUE) != 0) return -1;
  uint32_t acc = base + 1;
  // The cells stay reachable from the argument slot while they are walked; no user
  // code runs, so the list is as the count found it.
  rest = list;
  uint32_t since_poll = 0;
  while (remaining != 0) {
    uint32_t k = 1;
    Value front = arg_at(in, acc);
    if (ConsCell* run = take_cons_run(in, remaining, &k)) {
      const uint32_t mark = cons_run_mark(run);
      for (uint32_t i = k; i-- > 0;) {
        cons_init(&run[i], mark, car(rest), front);
        front = cons_value(&run[i]);
        rest = cdr(rest);
      }
    } else {
      if (make_cons_unprotected(in, car(rest), front, &front) != 0) return -1;
      rest = cdr(rest);
    }
    set_arg_at(in, acc, front);
    remaining -= k;
    since_poll += k;
    if (since_poll >= CONS_RUN_MAX_CELLS) {
      since_poll = 0;
      if (check_interrupt(in) != 0) return -1;
    }
  }
  return return_at(in, base, arg_at(in, acc));
}

}  // namespace

int VORN_STDCALL prim_reverse(Interp* in) { return reverse_top(in); }

// nreverse makes a fresh list too: the argument may be a literal, and sharing nothing
// keeps every caller's list intact.
int VORN_STDCALL prim_nreverse(Interp* in) { return reverse_top(in); }

// (append list...): every argument but the last is copied; the last is shared. The
// arguments are walked once to count the cells (and refuse improper and circular
// lists), then the copy is made at once and its cars filled on a second walk.
int VORN_STDCALL prim_append(uint32_t count, Interp* in) {
  if (count == 0) return return_pushed(in, NIL_VALUE);
  uint32_t base = args_base(in, count);
  uint64_t cells = 0;
  for (uint32_t k = 0; k + 1 < count; ++k) {
    Value list = arg_at(in, base + k);
    if (list.tag != TAG_CONS && list.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, list);
    ListWalk walk(list);
    Value rest = list;
    while (rest.tag == TAG_CONS) {
      if (walk.step(in, rest) != 0) return -1;
      ++cells;
      rest = cdr(rest);
    }
    if (rest.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, rest);
  }
  Value last = arg_at(in, base + count - 1);
  if (last.tag != TAG_CONS && last.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, last);
  if (cells == 0) return return_at(in, base, last);
  if (cells > MAX_LIST_CELLS) return fail_error(in, ERR_CANNOT_CREATE_CONS);
  Value copy;
  // The last argument stays in its slot, so the tail is safe across the allocation.
  if (make_list_cells(in, uint32_t(cells), NIL_VALUE, last, &copy) != 0) return -1;
  // The copy goes on the stack: a poll may wait while another context collects. No
  // user code runs meanwhile, so the lists are as the first walk found them.
  if (stack_push(in, copy) != 0) return -1;
  ConsCell* cell = record_of<ConsCell>(copy);
  WalkPoll poll;
  for (uint32_t k = 0; k + 1 < count; ++k) {
    for (Value rest = arg_at(in, base + k); rest.tag == TAG_CONS; rest = cdr(rest)) {
      cons_set_car(cell, car(rest));
      Value next = cons_cdr(cell);
      if (next.tag == TAG_CONS) cell = record_of<ConsCell>(next);
      if (poll.step(in) != 0) return -1;
    }
  }
  return return_at(in, base, copy);
}

// ---- searching --------------------------------------------------------------------------

// (member obj list): the first tail whose car is eql to obj; a dotted tail ends it.
int VORN_STDCALL prim_member(Interp* in) {
  Value list = in->sp[0];
  Value obj = in->sp[-1];
  if (list.tag != TAG_CONS && list.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, list);
  ListWalk walk(list);
  Value rest = list;
  while (rest.tag == TAG_CONS) {
    if (eql_quick(car(rest), obj)) break;
    rest = cdr(rest);
    if (rest.tag == TAG_CONS && walk.step(in, rest) != 0) return -1;
  }
  if (rest.tag != TAG_CONS) rest = NIL_VALUE;
  in->sp[-1] = rest;
  stack_pop(in);
  return 0;
}

// (assoc obj alist): the first element that is a cons whose car is eql to obj.
int VORN_STDCALL prim_assoc(Interp* in) {
  Value alist = in->sp[0];
  Value obj = in->sp[-1];
  if (alist.tag != TAG_CONS && alist.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, alist);
  ListWalk walk(alist);
  Value rest = alist;
  Value found = NIL_VALUE;
  while (rest.tag == TAG_CONS) {
    if (walk.step(in, rest) != 0) return -1;
    Value element = car(rest);
    if (element.tag != TAG_CONS) return fail_domain(in, CLASS_LIST, element);
    if (eql_quick(car(element), obj)) {
      found = element;
      break;
    }
    rest = cdr(rest);
  }
  if (found.tag == TAG_NIL && rest.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, alist);
  in->sp[-1] = found;
  stack_pop(in);
  return 0;
}

// ---- mapping ----------------------------------------------------------------------------

namespace {

enum MapElement : uint8_t { MAP_CARS, MAP_TAILS };
enum MapResult : uint8_t {
  MAP_COLLECT,  // mapcar, maplist: a fresh list of the results
  MAP_DISCARD,  // mapc, mapl: the first list argument
  MAP_JOIN,     // mapcan, mapcon: the results joined destructively
};

// Joins the iteration result on top of the stack to the accumulated value in slot
// acc, whose last cons is kept in slot tail (so that the collector sees it even if
// the mapped function cuts it off the accumulated list).
int join_result(Interp* in, uint32_t acc, uint32_t tail) {
  Value accumulated = arg_at(in, acc);
  Value result = stack_top(in);
  // An atom that became the accumulated value cannot be extended.
  if (accumulated.tag != TAG_NIL && accumulated.tag != TAG_CONS)
    return fail_domain(in, CLASS_LIST, accumulated);
  if (result.tag == TAG_NIL) return 0;
  Value end;
  if (accumulated.tag == TAG_NIL) {
    if (last_cons(in, result, result, &end) != 0) return -1;
    set_arg_at(in, acc, result);
    set_arg_at(in, tail, end);
    return 0;
  }
  if (result.tag != TAG_CONS) return fail_domain(in, CLASS_LIST, result);
  // The function may have extended the previous result: find the current end.
  Value last;
  if (last_cons(in, arg_at(in, tail), accumulated, &last) != 0) return -1;
  ConsCell* cell = record_of<ConsCell>(last);
  if (block_is_immutable(cell)) return fail_immutable(in, arg_at(in, tail));
  cons_set_cdr(cell, result);
  if (last_cons(in, result, result, &end) != 0) return -1;
  set_arg_at(in, tail, end);
  return 0;
}

// Whether each of the count lists in the slots from depth runs into a cycle. Out of
// line: it is looked at once in a long mapping, and stays out of the mapping's loop.
[[gnu::noinline, gnu::cold]] bool every_list_circular(Interp* in, uint32_t depth, uint32_t count) {
  for (uint32_t j = 0; j < count; ++j)
    if (!list_is_circular(arg_at(in, depth + j))) return false;
  return true;
}

// The n arguments are the function and n - 1 lists. Each iteration pushes the function
// and one car (or tail) of every list, overwriting the list slots with their cdrs,
// and calls the function; the first list that is not a cons ends the mapping.
int map_lists(Interp* in, uint32_t n, MapElement element, MapResult mode) {
  if (n < 2) return fail_arity(in);
  const uint32_t base = args_base(in, n);
  const uint32_t lists = n - 1;
  // The mapping ends with the shortest list, so it would never end if every list were
  // circular. A mapping that reaches CYCLE_CHECK_START iterations looks at its lists
  // once (short mappings pay nothing); if all of them are circular it stops with the
  // domain-error, reporting the first list, which is kept for that in a slot of its own.
  if (stack_push(in, arg_at(in, base + 1)) != 0) return -1;
  const uint32_t first = stack_depth(in);
  uint32_t iterations = 0;
  // Slots above the arguments: the result (builder head, first list, or accumulated
  // value) and, when joining, the accumulated value's last cons.
  uint32_t collected = 0;
  uint32_t acc = 0;
  uint32_t tail = 0;
  if (mode == MAP_COLLECT) {
    if (list_builder_begin(in, &collected) != 0) return -1;
  } else {
    if (stack_push(in, mode == MAP_DISCARD ? arg_at(in, base + 1) : NIL_VALUE) != 0) return -1;
    acc = stack_depth(in);
    if (mode == MAP_JOIN) {
      if (stack_push(in, NIL_VALUE) != 0) return -1;
      tail = stack_depth(in);
    }
  }
  const uint32_t frame = stack_depth(in);
  bool completed = false;
  Value ended_by = NIL_VALUE;
  for (;;) {
    if (check_interrupt(in) != 0) return -1;
    if (++iterations == CYCLE_CHECK_START && every_list_circular(in, base + 1, lists)) [[unlikely]]
      return fail_domain(in, CLASS_LIST, arg_at(in, first));
    if (stack_reserve(in, lists + 1) != 0) return -1;
    stack_push_reserved(in, arg_at(in, base));
    bool ended = false;
    for (uint32_t j = 1; j <= lists; ++j) {
      Value list = arg_at(in, base + j);
      if (list.tag != TAG_CONS) {
        ended_by = list;
        ended = true;
        break;
      }
      stack_push_reserved(in, element == MAP_CARS ? car(list) : list);
      set_arg_at(in, base + j, cdr(list));
    }
    if (ended) {
      stack_set_depth(in, frame);
      break;
    }
    if (call_function_value(in, arg_at(in, base), UNBOUND_VALUE, lists) != 0) return -1;
    // Only the result is kept, in the function's slot.
    set_arg_at(in, frame + 1, stack_top(in));
    stack_set_depth(in, frame + 1);
    if (mode == MAP_COLLECT) {
      if (list_builder_append(in, collected, stack_top(in)) != 0) return -1;
    } else if (mode == MAP_JOIN) {
      if (join_result(in, acc, tail) != 0) return -1;
    }
    stack_set_depth(in, frame);
    completed = true;
  }
  if (!completed && ended_by.tag != TAG_NIL) return fail_domain(in, CLASS_LIST, ended_by);
  return return_at(in, base, mode == MAP_COLLECT ? list_builder_list(in, collected) : arg_at(in, acc));
}

}  // namespace

int VORN_STDCALL prim_mapcar(uint32_t count, Interp* in) {
  return map_lists(in, count, MAP_CARS, MAP_COLLECT);
}
int VORN_STDCALL prim_mapc(uint32_t count, Interp* in) {
  return map_lists(in, count, MAP_CARS, MAP_DISCARD);
}
int VORN_STDCALL prim_mapcan(uint32_t count, Interp* in) {
  return map_lists(in, count, MAP_CARS, MAP_JOIN);
}
int VORN_STDCALL prim_maplist(uint32_t count, Interp* in) {
  return map_lists(in, count, MAP_TAILS, MAP_COLLECT);
}
int VORN_STDCALL prim_mapl(uint32_t count, Interp* in) {
  return map_lists(in, count, MAP_TAILS, MAP_DISCARD);
}
int VORN_STDCALL prim_mapcon(uint32_t count, Interp* in) {
  return map_lists(in, count, MAP_TAILS, MAP_JOIN);
}

}  // namespace vorn
