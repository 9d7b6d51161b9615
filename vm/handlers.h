// The instruction handlers that generated code calls, one (or a few) per final
// opcode. Every handler is stdcall and receives the instruction's immediates last
// operand first, then the Interp: a handler of operands (a, b) is h(b, a, in). It
// returns 0 to continue; anything else means an error or a non-local exit is in
// progress (exit_state says which). The test handlers of case and case-using are the
// exception: their result is a boolean. Relies on core/interp.h for the state.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace vorn {

struct Interp;
struct Closure;
struct Environment;
struct Bind;
struct BindList;
struct Symbol;
struct ConsCell;
struct GeneralVector;

namespace vm {

// ---- stack, constants, variables (handlers.cpp) ------------------------------------
int VORN_STDCALL push_nil(Interp* in);
int VORN_STDCALL push_t(Interp* in);
// A quoted nil that reached the constant instruction (the immediate is ignored).
int VORN_STDCALL push_nil_constant(uint32_t payload, Interp* in);
int VORN_STDCALL push_integer(uint32_t payload, Interp* in);
int VORN_STDCALL push_float(uint32_t payload, Interp* in);
int VORN_STDCALL push_character(uint32_t payload, Interp* in);
int VORN_STDCALL push_built_in_class(uint32_t payload, Interp* in);
int VORN_STDCALL push_special_operator(uint32_t payload, Interp* in);
int VORN_STDCALL push_defining_operator(uint32_t payload, Interp* in);
int VORN_STDCALL push_primitive(uint32_t payload, Interp* in);
int VORN_STDCALL push_cons(uint32_t payload, Interp* in);
int VORN_STDCALL push_string(uint32_t payload, Interp* in);
int VORN_STDCALL push_symbol(uint32_t payload, Interp* in);
int VORN_STDCALL push_vector(uint32_t payload, Interp* in);
int VORN_STDCALL push_array(uint32_t payload, Interp* in);
int VORN_STDCALL push_heap_value(uint32_t payload, Interp* in);
int VORN_STDCALL op_push_local(int32_t offset, Interp* in);
int VORN_STDCALL op_push_env(uint32_t index, Interp* in);
int VORN_STDCALL op_push_global(BindList* list, Interp* in);
int VORN_STDCALL op_enter_stack_scope(uint32_t count, Interp* in);
int VORN_STDCALL op_exit_stack_scope(uint32_t count, Interp* in);
int VORN_STDCALL op_enter_env_scope(uint32_t count, Interp* in);
int VORN_STDCALL op_exit_env_scope(uint32_t count, Interp* in);
int VORN_STDCALL op_push_function(BindList* list, Interp* in);
int VORN_STDCALL op_push_local_function(Closure* c, uint32_t index, Interp* in);
int VORN_STDCALL op_make_closure(Closure* c, Interp* in);
int VORN_STDCALL op_enter_labels(ConsCell* function_scope, Interp* in);
int VORN_STDCALL op_enter_flet(ConsCell* function_scope, Interp* in);
int VORN_STDCALL op_exit_local_functions(Interp* in);
int VORN_STDCALL op_set_local(int32_t offset, Interp* in);
int VORN_STDCALL op_set_env(uint32_t index, Interp* in);
int VORN_STDCALL op_set_global(BindList* list, Interp* in);
int VORN_STDCALL op_set_dynamic(BindList* list, Interp* in);
int VORN_STDCALL op_push_dynamic(BindList* list, Interp* in);
int VORN_STDCALL op_set_accessor(Symbol* accessor, Interp* in);
int VORN_STDCALL op_quasiquote(Interp* in);
int VORN_STDCALL op_quasi_cons(Interp* in);
int VORN_STDCALL op_unquote(Interp* in);
int VORN_STDCALL op_unquote_splicing(Interp* in);
int VORN_STDCALL op_splice(Interp* in);
int VORN_STDCALL op_arity_error(Interp* in);
// The routine generated code calls for primitive i: its body, or, when the body is
// not linked, a stand-in of the same signature that signals undefined-function
// naming the primitive.
const void* primitive_handler(int primitive);

// ---- fused comparisons and additions (fused.cpp) -----------------------------------
// LK and KL forms take (the immediate written last, the first, in); LL forms (L2, L1, in).
int VORN_STDCALL op_num_eq_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_num_eq_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_num_ne_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_num_ne_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_lt_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_lt_kl(int32_t l, int32_t k, Interp* in);
int VORN_STDCALL op_lt_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_le_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_le_kl(int32_t l, int32_t k, Interp* in);
int VORN_STDCALL op_le_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_add_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_add_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_sub_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_sub_kl(int32_t l, int32_t k, Interp* in);
int VORN_STDCALL op_sub_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_eq_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_eq_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_eql_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_eql_ll(int32_t l2, int32_t l1, Interp* in);
int VORN_STDCALL op_equal_lk(int32_t k, int32_t l, Interp* in);
int VORN_STDCALL op_equal_ll(int32_t l2, int32_t l1, Interp* in);

// ---- calls (call.cpp) ------------------------------------------------------------------
int VORN_STDCALL op_call_self(Interp* in);
int VORN_STDCALL op_call_global(uint32_t count, BindList* list, Interp* in);
int VORN_STDCALL op_call_bind(uint32_t count, Bind* bind, Interp* in);
int VORN_STDCALL call_local(Closure* c, uint32_t index, Interp* in);
int VORN_STDCALL call_local_env(Closure* c, uint32_t index, Interp* in);
// The terminal forms: the callee replaces the running function's frame (vm/call.h).
int VORN_STDCALL op_tail_call_self(Interp* in);
int VORN_STDCALL op_tail_call_global(uint32_t count, BindList* list, Interp* in);
int VORN_STDCALL op_tail_call_bind(uint32_t count, Bind* bind, Interp* in);
// Both kinds of local function (the environment is made when the callee needs one).
int VORN_STDCALL tail_call_local(Closure* c, uint32_t index, Interp* in);
int VORN_STDCALL call_next_method_around(uint32_t record, uint32_t index, Interp* in);
int VORN_STDCALL call_next_method_primary(uint32_t record, uint32_t index, Interp* in);
int VORN_STDCALL next_method_p_around(uint32_t record, uint32_t index, Interp* in);
int VORN_STDCALL next_method_p_primary(uint32_t record, uint32_t index, Interp* in);

// ---- exits and established targets (exits.cpp) ---------------------------------------
int VORN_STDCALL op_block(Closure* body, ConsCell* entry, Interp* in);
int VORN_STDCALL op_return_from(ConsCell* entry, Interp* in);
int VORN_STDCALL op_catch(Closure* body, Interp* in);
int VORN_STDCALL op_throw(Interp* in);
int VORN_STDCALL op_tagbody(ConsCell* segments, ConsCell* record, Interp* in);
int VORN_STDCALL op_go(ConsCell* target, Interp* in);
int VORN_STDCALL op_unwind_protect(Closure* cleanup, Closure* body, Interp* in);
int VORN_STDCALL dynamic_let_bind(GeneralVector* names, Interp* in);
int VORN_STDCALL dynamic_let_unbind(uint32_t n, Interp* in);
int VORN_STDCALL op_ignore_errors(Closure* body, Interp* in);
int VORN_STDCALL op_continue_condition(Interp* in);
int VORN_STDCALL op_with_handler(Closure* body, Interp* in);

// ---- control structures, classes, streams (control.cpp) -------------------------------
int VORN_STDCALL case_match(ConsCell* keys, Interp* in);
int VORN_STDCALL run_clause(Closure* body, Interp* in);
int VORN_STDCALL case_finish(Interp* in);
int VORN_STDCALL case_using_match(ConsCell* keys, Interp* in);
int VORN_STDCALL case_using_test(Interp* in);
int VORN_STDCALL case_using_finish(Interp* in);
int VORN_STDCALL for_enter_stack(uint32_t count, Interp* in);
int VORN_STDCALL for_step_stack(uint32_t n, Interp* in);
int VORN_STDCALL for_exit_stack(uint32_t count, Interp* in);
int VORN_STDCALL for_enter_env(uint32_t count, Interp* in);
int VORN_STDCALL for_step_env(uint32_t n, Interp* in);
int VORN_STDCALL for_exit_env(uint32_t count, Interp* in);
int VORN_STDCALL op_class(BindList* list, Interp* in);
int VORN_STDCALL op_the(BindList* list, Interp* in);
int VORN_STDCALL op_convert(BindList* list, Interp* in);
int VORN_STDCALL op_with_standard_input(Closure* body, Interp* in);
int VORN_STDCALL op_with_standard_output(Closure* body, Interp* in);
int VORN_STDCALL op_with_error_output(Closure* body, Interp* in);
int VORN_STDCALL op_with_open_input_file(Closure* body, ConsCell* scope, Interp* in);
int VORN_STDCALL op_with_open_output_file(Closure* body, ConsCell* scope, Interp* in);
int VORN_STDCALL op_with_open_io_file(Closure* body, ConsCell* scope, Interp* in);
int VORN_STDCALL op_time(Closure* body, Interp* in);

}  // namespace vm
}  // namespace vorn
