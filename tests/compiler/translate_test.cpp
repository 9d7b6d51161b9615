// The translator's output for forms read from text, checked as exact intermediate code
// (printed by a small code-list printer), plus the violations and the compiler-state
// rules of nested compilation, captured scopes, function-scope references and method
// records.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/codelist.h"
#include "compiler/compiler.h"
#include "compiler/opcodes.h"
#include "compiler/records.h"
#include "compiler/scope.h"
#include "compiler/translate.h"
#include "core/class_bits.h"
#include "core/interp.h"
#include "core/startup.h"
#include "reader/reader.h"
#include "test_support.h"
#include "types/condition.h"
#include "types/cons.h"
#include "types/intern.h"
#include "types/stream.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {
namespace {

// ---- a printer for code lists -----------------------------------------------------------

// How the operands of an intermediate opcode are printed.
enum OperandKind {
  K_VALUE,      // any datum
  K_INT,        // an integer
  K_BIND,       // a Bind or BindList
  K_RECORD,     // a LambdaRecord, printed in full
  K_RECORD_REF, // a LambdaRecord named by a call: printed as #rec
  K_CODE,       // a nested code list
  // Printed by print_scope as the variables in braces, such as {a &r}, with a mark after the brace
  // for the state of the scope.
  K_SCOPE,
  // Printed as the function names in double braces, such as {{f g}}, followed by ! once one of the
  // functions has been referenced.
  K_FSCOPE,
  K_ENTRY,      // block entry
  K_TAGS,       // TagbodyRecord
  K_GO,         // (tag . record)
  K_SEGMENTS,   // list of code lists
};

// The operands listed here are the fixed ones. Operands whose number depends on an earlier
// operand, such as the records of LABELS or the clauses of CASE, are read by print_instructions
// after the listed ones.
struct OpcodeRow {
  const char* name;
  std::vector<OperandKind> operands;
};

// Finds the printed name and operand layout of an opcode. The table is indexed by the opcode
// number itself, so its rows must stand in the order of the opcodes: number 3 gives PUSH_CONST
// with one operand. A row missing or out of place would make print_instructions read operands as
// opcodes from that instruction on.
const OpcodeRow& opcode_row(int32_t ic) {
  // Being static, the table is built on the first call and outlives it, which is what makes
  // returning references into it valid.
  static const std::vector<OpcodeRow> rows = {
      {"POP", {}},
      {"PUSH_NIL", {}},
      {"PUSH_T", {}},
      {"PUSH_CONST", {K_VALUE}},
      {"LEXICAL_REF", {K_VALUE}},
      {"GLOBAL_REF", {K_VALUE}},
      {"CALL_SELF", {}},
      {"TAIL_CALL_SELF", {}},
      {"CALL_GLOBAL", {K_BIND, K_INT}},
      {"TAIL_CALL_GLOBAL", {K_BIND, K_INT}},
      {"CALL_BIND", {K_BIND, K_INT}},
      {"TAIL_CALL_BIND", {K_BIND, K_INT}},
      {"CALL_LOCAL", {K_VALUE, K_RECORD_REF}},
      {"TAIL_CALL_LOCAL", {K_VALUE, K_RECORD_REF}},
      {"END", {}},
      {"ENTER_SCOPE", {K_SCOPE}},
      {"EXIT_SCOPE", {K_SCOPE}},
      {"GLOBAL_FUNCTION", {K_VALUE}},
      {"LOCAL_FUNCTION", {K_VALUE, K_RECORD_REF}},
      {"LAMBDA", {K_RECORD}},
      {"LABELS", {K_FSCOPE}},  // and one record per function
      {"END_LABELS", {}},
      {"FLET", {K_FSCOPE}},
      {"END_FLET", {}},
      {"AND", {K_CODE}},
      {"OR", {K_CODE}},
      {"LEXICAL_SET", {K_VALUE}},
      {"GLOBAL_SET", {K_VALUE}},
      {"DYNAMIC_SET", {K_VALUE}},
      {"SET_AREF", {K_INT}},
      {"SET_GAREF", {K_INT}},
      {"SET_ELT", {}},
      {"SET_PROPERTY", {}},
      {"SET_CAR", {}},
      {"SET_CDR", {}},
      {"SET_ACCESSOR", {K_VALUE}},
      {"DYNAMIC_REF", {K_VALUE}},
      {"DYNAMIC_LET", {K_INT}},  // then n symbols and a body
      {"IF", {K_CODE, K_CODE}},
      {"CASE", {K_INT}},  // then per clause keys and a body
      {"CASE_USING", {K_INT}},
      {"WHILE", {K_CODE, K_CODE}},
      {"FOR", {K_SCOPE, K_CODE, K_CODE, K_CODE}},
      {"BLOCK", {K_CODE, K_ENTRY}},
      {"RETURN_FROM", {K_ENTRY}},
      {"CATCH", {K_CODE}},
      {"THROW", {}},
      {"TAGBODY", {K_TAGS, K_SEGMENTS}},
      {"GO", {K_GO}},
      {"UNWIND_PROTECT", {K_CODE, K_CODE}},
      {"CLASS", {K_VALUE}},
      {"THE", {K_VALUE}},
      {"ASSURE", {K_VALUE}},
      {"CONVERT", {K_VALUE}},
      {"WITH_STANDARD_INPUT", {K_CODE}},
      {"WITH_STANDARD_OUTPUT", {K_CODE}},
      {"WITH_ERROR_OUTPUT", {K_CODE}},
      {"WITH_OPEN_INPUT_FILE", {K_SCOPE, K_CODE}},
      {"WITH_OPEN_OUTPUT_FILE", {K_SCOPE, K_CODE}},
      {"WITH_OPEN_IO_FILE", {K_SCOPE, K_CODE}},
      {"IGNORE_ERRORS", {K_CODE}},
      {"CONTINUE_CONDITION", {}},
      {"WITH_HANDLER", {K_CODE}},
      {"TIME", {K_CODE}},
      {"QUASIQUOTE", {}},
      {"QUASI_CONS", {}},
      {"UNQUOTE", {}},
      {"UNQUOTE_SPLICING", {}},
      {"SPLICE", {}},
  };
  static const OpcodeRow arity_error = {"ARITY_ERROR", {}};
  static const OpcodeRow primitive = {"PRIM", {K_INT}};
  // The lower bound is tested before the cast, since a negative number turned into size_t would
  // become a huge index.
  if (ic >= 0 && ic < int32_t(rows.size())) return rows[size_t(ic)];
  // This opcode lies outside the table and takes no operand, so it must be picked out before the
  // fallback, which would read the following cell as an argument count.
  if (ic == IC_ARITY_ERROR) return arity_error;
  // What is left counts as a primitive call, whose one operand is the argument count. The name of
  // the primitive is added by print_instructions.
  return primitive;
}

// Joins the components of a symbol with colons. The leading colon depends on symbol_is_keyword, so
// a keyword path with the components islisp and x prints as :islisp:x, while a plain a:b has no
// colon in front.
std::string symbol_text(Value v) {
  Symbol* s = record_of<Symbol>(v, TAG_SYMBOL);
  std::string out = symbol_is_keyword(s) ? ":" : "";
  for (uint32_t i = 0; i < s->component_count; ++i) {
    if (i) out += ":";
    out += string_bytes(symbol_component(s, i));
  }
  return out;
}

// Prints a datum much as it is written in source, so that expected texts can be compared by eye.
// Floats go through %g, which drops a zero fraction: 1.5 prints as 1.5, but 2.0 would print as 2,
// just like the integer. Strings are not escaped.
std::string print_value(Value v) {
  char buffer[64];
  switch (v.tag) {
    case TAG_NIL: return "nil";
    case TAG_INTEGER: return std::to_string(integer_of(v));
    case TAG_FLOAT:
      std::snprintf(buffer, sizeof buffer, "%g", double(float_of(v)));
      return buffer;
    case TAG_CHARACTER: return std::string("#\\") + char(character_of(v));
    case TAG_STRING: return std::string("\"") + string_bytes(record_of<StringObject>(v)) + "\"";
    case TAG_SYMBOL: return symbol_text(v);
    case TAG_CONS: {
      std::string out = "(";
      Value x = v;
      // The flag first drops the space before the first element. The loop stops at the first tail
      // that is not a cons, which the next line then looks at.
      for (bool first = true; x.tag == TAG_CONS; x = cdr(x), first = false) out += (first ? "" : " ") + print_value(car(x));
      // A tail other than nil is a dotted pair, so the template operand (1 . 2) prints with its
      // dot and cannot be taken for the list (1 2).
      if (x.tag != TAG_NIL) out += " . " + print_value(x);
      return out + ")";
    }
    default:
      // Other objects show just their tag number, which is enough to make a comparison fail with a
      // readable text.
      std::snprintf(buffer, sizeof buffer, "#<tag %d>", v.tag);
      return buffer;
  }
}

// Prints the variables of a scope in braces, marks a rest variable with & and appends the state: ?
// when it is not an integer, ! when it is negative, which means the scope is captured, and nothing
// otherwise.
std::string print_scope(Value scope) {
  std::string out = "{";
  int32_t count = scope_count(scope);
  int32_t i = 0;
  for (Value x = scope_variables(scope); x.tag == TAG_CONS; x = cdr(x), ++i) {
    if (i) out += " ";
    // A negative count says that the last variable takes the rest arguments. For (a :rest r) the
    // count is -2, so the mark goes before index 2 - 1 = 1 and the scope prints as {a &r}.
    if (count < 0 && i == -count - 1) out += "&";
    out += print_value(car(x));
  }
  out += "}";
  Value state = scope_state(scope);
  // A state that is not an integer has not reached SCOPE_COMPLETE or its captured counterpart. The
  // ? makes such a scope differ from the expected text instead of passing as an uncaptured one.
  if (state.tag != TAG_INTEGER) out += "?";
  else if (integer_of(state) < 0) out += "!";
  return out;
}

// Declared ahead because the printers call each other in a circle: code contains records and
// nested lists, and a record contains code.
std::string print_code(Value list);

// Prints the parameters and then the body of a lambda record. While the code is still nil only the
// parameters are shown, because there is no list to walk.
std::string print_record(Value record) {
  Value code = lambda_record_code(record);
  return "<fn " + print_scope(lambda_record_scope(record)) + (code.tag == TAG_NIL ? "" : " " + print_code(code)) + ">";
}

// Walks a flat run of cells in which each opcode is followed directly by its operands. The row of
// the opcode says how many cells to take and how to print them, so the position stays right only
// while the table agrees with what the translator emits. Instructions are separated by a semicolon
// and a space.
std::string print_instructions(Value cell) {
  std::string out;
  while (cell.tag == TAG_CONS) {
    Value opcode = car(cell);
    cell = cdr(cell);
    if (!out.empty()) out += "; ";
    // An integer is expected wherever an instruction begins. Anything else is printed with a ? and
    // skipped as a single cell, so a wrong operand count shows up in the compared text and the
    // walk still reaches the end of the list.
    if (opcode.tag != TAG_INTEGER) {
      out += "?" + print_value(opcode);
      continue;
    }
    int32_t ic = integer_of(opcode);
    const OpcodeRow& row = opcode_row(ic);
    out += row.name;
    int prim = primitive_of_ic(ic);
    // Puts the name of the primitive between PRIM and the argument count, as in PRIM car 1.
    if (prim >= 0) out += std::string(" ") + primitive_table[prim].name;
    // These counts tell how many variable operands follow the fixed ones. They are declared inside
    // the loop so that each instruction starts again from zero.
    int32_t extra_records = 0, dynamic_symbols = 0, case_clauses = 0;
    for (OperandKind kind : row.operands) {
      // A list that ends in the middle of an instruction gives a marked text and ends the walk,
      // since car and cdr need a cons.
      if (cell.tag != TAG_CONS) return out + " <missing operand>";
      Value v = car(cell);
      cell = cdr(cell);
      out += " ";
      switch (kind) {
        case K_VALUE: out += print_value(v); break;
        case K_INT:
          out += print_value(v);
          // The first operand is also the number of symbols that follow. For (dynamic-let ((a 1)
          // (b 2)) a) it is 2, so a and b are printed next and then the body.
          if (ic == IC_DYNAMIC_LET) dynamic_symbols = integer_of(v);
          // For both case instructions the integer counts clauses, and each clause takes two
          // further cells: its keys and its body.
          if (ic == IC_CASE || ic == IC_CASE_USING) case_clauses = integer_of(v);
          break;
        case K_BIND:
          // The prefixes keep two kinds of callee apart: bind: for a Bind fixed at translation,
          // and global: for a BindList that is searched when the call runs.
          if (v.tag == TAG_BIND) out += std::string("bind:") + string_bytes(record_of<Bind>(v)->name);
          else if (v.tag == TAG_BIND_LIST) out += "global:" + symbol_text(symbol_value(record_of<BindList>(v)->symbol));
          else out += "?" + print_value(v);
          break;
        case K_RECORD: out += print_record(v); break;
        // The record is not printed in full because a recursive function refers to its own record
        // from its own body. Printing (labels ((f (x) (f x))) (f 1)) in full would never end.
        case K_RECORD_REF: out += "#rec"; break;
        case K_CODE: out += print_code(v); break;
        case K_SCOPE: out += print_scope(v); break;
        case K_FSCOPE: {
          // The sign of the count tells whether one of the functions has been referenced; its size
          // is the number of functions and so of the records that follow.
          int32_t n = function_scope_count(v);
          // print_value gives (f g). Dropping the first character, turning the closing parenthesis
          // into a brace and adding one more yields {{f g}}. This needs at least one name, which
          // holds here because (flet () 1) is translated without a FLET.
          out += "{{" + print_value(function_scope_names(v)).substr(1);
          out.back() = '}';
          out += "}";
          if (n < 0) out += "!";
          // The size without the sign is needed, since a referenced scope of two functions has the
          // count -2 and is still followed by two records.
          extra_records = n < 0 ? -n : n;
          break;
        }
        // Only the name at the head of the entry is printed. Two blocks of the same name therefore
        // look alike, and telling them apart takes a comparison by identity, as
        // ReturnFromTargetsTheInnermostBlockEntry does.
        case K_ENTRY: out += "block:" + print_value(car(v)); break;
        // The record is printed whole, count first and then the tags, as in tags(2 a b).
        case K_TAGS: out += "tags" + print_value(v); break;
        // The operand pairs the tag with the record of its tagbody. The tag alone is printed, as
        // the record already appears at the TAGBODY instruction.
        case K_GO: out += "go:" + print_value(car(v)); break;
        case K_SEGMENTS: {
          out += "(";
          // Comparing the payload with that of the head cell finds the first segment, which gets
          // no space in front.
          for (Value s = v; s.tag == TAG_CONS; s = cdr(s)) out += (s.payload == v.payload ? "" : " ") + print_code(car(s));
          out += ")";
          break;
        }
      }
    }
    // The records of LABELS and FLET are separate operands after the scope. The test on the tag
    // ends the loop early on a short list instead of taking the car of something that is not a
    // cons.
    for (int32_t i = 0; i < extra_records && cell.tag == TAG_CONS; ++i, cell = cdr(cell)) out += " " + print_record(car(cell));
    for (int32_t i = 0; i < dynamic_symbols && cell.tag == TAG_CONS; ++i, cell = cdr(cell)) out += " " + print_value(car(cell));
    // The body follows the symbols, so it can be read only after the loop above has passed over
    // them.
    if (ic == IC_DYNAMIC_LET && cell.tag == TAG_CONS) {
      out += " " + print_code(car(cell));
      cell = cdr(cell);
    }
    for (int32_t i = 0; i < case_clauses && cell.tag == TAG_CONS; ++i) {
      // The keys are an ordinary list. The default clause, written with t, has nil in this place,
      // so it prints as nil followed by its body.
      out += " " + print_value(car(cell));
      cell = cdr(cell);
      // A list may end between the keys and the body, so the second cell of a clause needs a test
      // of its own.
      if (cell.tag == TAG_CONS) {
        out += " " + print_code(car(cell));
        cell = cdr(cell);
      }
    }
  }
  return out;
}

// The instructions do not begin at the list value itself, so the walk starts from
// codelist_first_cell. The brackets set nested lists apart; FormCode leaves them off for the
// outermost one.
std::string print_code(Value list) { return "[" + print_instructions(codelist_first_cell(list)) + "]"; }

// Counts cells, not instructions, starting from 0 and including operands. The index must lie
// inside the list, because nothing stops cdr at its end.
Value nth_cell(Value cells, int i) {
  for (; i > 0; --i) cells = cdr(cells);
  return car(cells);
}

// The condition's name, for a failed translation.
std::string pending_error(Interp* in) {
  // The pending exit must still be set when this is called, so the helpers below build the text
  // first and clear the exit afterwards.
  Value e = exit_get(in);
  std::string out = "error: ";
  if (e.tag == TAG_CONDITION) return out + string_bytes(record_of<Condition>(e)->name);
  // An exit that is not a condition is shown by its tag number, so an unexpected kind of exit
  // fails the comparison with a text of its own.
  return out + "exit " + std::to_string(e.tag);
}

// ---- the fixture ---------------------------------------------------------------------------

struct Case {
  // The source text, read by Read and translated as one top-level form.
  const char* form;
  // The whole expected text: either the instructions in the notation of print_instructions, or
  // error: and the name of the condition.
  const char* code;
};

// Turns each translation into one string, whether it succeeds or fails. A failure becomes its
// condition's name and the pending exit is cleared, so accepted and refused forms can stand in one
// table and run one after another. The helpers also put the value stack back to the depth they
// found, except where Method hands out a record.
class TranslateTest : public InterpTest {
 protected:

  // The top-level code of a form (without the brackets of the outer list).
  std::string FormCode(Value form) {
    // The depth is taken with the form possibly already on the stack below it, so cutting back to
    // it keeps what the caller has pushed there.
    uint32_t depth = stack_depth(in);
    Value code;
    std::string out;
    if (translate_toplevel_form(in, form, &code) != 0) {
      out = pending_error(in);
      // Without this the exit would still be pending when the next form is translated.
      exit_clear(in);
    } else {
      out = print_instructions(codelist_first_cell(code));
    }
    // The text is complete by now, so nothing that the translation left on the stack is needed any
    // more.
    stack_set_depth(in, depth);
    return out;
  }
  std::string Code(const char* text) {
    // Taken before Read, so that whatever reading leaves on the stack is dropped as well. FormCode
    // restores only to the depth it sees after the reading.
    uint32_t depth = stack_depth(in);
    std::string out = FormCode(Read(text));
    stack_set_depth(in, depth);
    return out;
  }

  // The record of (name lambda-list body...) compiled as a named function.
  std::string Function(const char* text, Value* record_out = nullptr) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value record;
    std::string out;
    // The name, the lambda list and the body are passed separately: for (f (x) (g) (f x)) they are
    // f, (x) and ((g) (f x)). Giving the name lets calls of f inside the body become self calls.
    if (translate_named_function(in, car(form), car(cdr(form)), cdr(cdr(form)), &record) != 0) {
      out = pending_error(in);
      exit_clear(in);
    } else {
      out = print_record(record);
      if (record_out) *record_out = record;
    }
    stack_set_depth(in, depth);
    return out;
  }

  // The method record of (name qualifier... lambda-list body...). The record is left on
  // the value stack when record_out is given.
  std::string Method(const char* text, Value* record_out = nullptr) {
    uint32_t depth = stack_depth(in);
    Value form = Read(text);
    Value record;
    std::string out;
    // Unlike a named function the form is passed whole, because a number of qualifiers may stand
    // between the name and the lambda list.
    if (translate_method_body(in, form, &record) != 0) {
      out = pending_error(in);
      exit_clear(in);
      // The failing path leaves early, so it has to restore the stack itself. Nothing is pushed
      // and record_out stays as it was.
      stack_set_depth(in, depth);
      return out;
    }
    // The kind appears as a number: 0 for :around, 1 for :before, 2 for a method without a
    // qualifier and 3 for :after.
    out = "kind " + std::to_string(method_record_kind(record)) + " " + print_scope(method_record_scope(record)) +
          " " + print_value(method_record_specializers(record)) + " " + print_code(method_record_code(record));
    Value fscope = method_record_function_scope(record);
    // A function scope is present for the kinds that may call the next method, 0 and 2. It prints
    // as next 2 while call-next-method and next-method-p are unused and as next -2 after a
    // reference to either.
    if (fscope.tag == TAG_CONS) out += " next " + std::to_string(function_scope_count(fscope));
    stack_set_depth(in, depth);
    if (record_out) {
      *record_out = record;
      // The push comes after the stack was cut back, so the record ends up one slot above the old
      // depth. It stays there, and the depth taken by a second call lies above it, so records from
      // several calls are kept together.
      EXPECT_EQ(stack_push(in, record), 0);
    }
    return out;
  }

  void ExpectCodes(const std::vector<Case>& cases) {
    // EXPECT is used instead of ASSERT so that one wrong row does not hide the rows after it, and
    // the form is added to the message to tell which row failed.
    for (const Case& c : cases) EXPECT_EQ(Code(c.form), c.code) << c.form;
  }

  // Binds name's function namespace in the current package to v.
  void BindFunction(const char* name, Value v) {
    // The bind is found through the interned string, so the name is interned first. A failing
    // ASSERT leaves this helper but not the test that called it.
    StringObject* s;
    Bind* b;
    ASSERT_EQ(intern_string(in, name, &s), 0);
    ASSERT_EQ(find_or_create_bind(in, current_package_get(in), s, &b), 0);
    bind_set(b, NS_FUNCTION, v);
  }
};


// ---- constants, variables and calls ------------------------------------------------------------

TEST_F(TranslateTest, ConstantsVariablesAndPrimitiveCalls) {
  // Three ways of treating an argument count stand side by side. A primitive call carries its
  // count even when it is wrong, as in PRIM car 2. Setters with an opcode of their own and a fixed
  // count are checked here, and a wrong one ends in ARITY_ERROR after the given arguments were
  // pushed. SET_AREF and SET_GAREF take the count as an operand, with the new value included.
  const std::vector<Case> cases = {
      {"()", "PUSH_NIL; END"},
      {"'()", "PUSH_NIL; END"},
      {"5", "PUSH_CONST 5; END"},
      {"1.5", "PUSH_CONST 1.5; END"},
      {"#\\a", "PUSH_CONST #\\a; END"},
      {"\"text\"", "PUSH_CONST \"text\"; END"},
      {"'(a b)", "PUSH_CONST (a b); END"},
      {"'sym", "PUSH_CONST sym; END"},
      {"x", "GLOBAL_REF x; END"},
      {"(car x)", "GLOBAL_REF x; PRIM car 1; END"},
      // The count of a fixed-arity primitive is checked later, when resolved.
      {"(car)", "PRIM car 0; END"},
      {"(car 1 2)", "PUSH_CONST 1; PUSH_CONST 2; PRIM car 2; END"},
      {"(list)", "PRIM list 0; END"},
      {"(+ 1 2 3)", "PUSH_CONST 1; PUSH_CONST 2; PUSH_CONST 3; PRIM + 3; END"},
      {"(eval 1)", "PUSH_CONST 1; PRIM eval 1; END"},
      {"(set-car 1 x)", "PUSH_CONST 1; GLOBAL_REF x; SET_CAR; END"},
      {"(set-cdr 1)", "PUSH_CONST 1; ARITY_ERROR; END"},
      {"(set-elt 1 s 0)", "PUSH_CONST 1; GLOBAL_REF s; PUSH_CONST 0; SET_ELT; END"},
      {"(set-property 1 s)", "PUSH_CONST 1; GLOBAL_REF s; ARITY_ERROR; END"},
      {"(set-aref 1 a 0)", "PUSH_CONST 1; GLOBAL_REF a; PUSH_CONST 0; SET_AREF 3; END"},
      {"(set-garef 1)", "PUSH_CONST 1; SET_GAREF 1; END"},
      {"(progn)", "PUSH_NIL; END"},
      {"(progn 1 2)", "PUSH_CONST 1; POP; PUSH_CONST 2; END"},
  };
  ExpectCodes(cases);
}

TEST_F(TranslateTest, GlobalCallsUseTheBindWhenItIsTheFirstOfTheResolution) {
  // An unknown function is called through its bind list, looked up when the call runs.
  EXPECT_EQ(Code("(f 1 2)"), "PUSH_CONST 1; PUSH_CONST 2; TAIL_CALL_GLOBAL global:f 2; END");
  // As an argument of list the call is not in tail position, so the plain CALL_GLOBAL is used in
  // place of the tail form.
  EXPECT_EQ(Code("(list (f))"), "CALL_GLOBAL global:f 0; PRIM list 1; END");
  // Once the current package binds it, the Bind itself is the operand.
  Value fake_function;
  // A string does for the function value, because g is only translated here and never called. What
  // matters is that the function namespace of the bind is filled.
  ASSERT_EQ(make_string_from_bytes(in, "g", 1, &fake_function), 0);
  BindFunction("g", fake_function);
  EXPECT_EQ(Code("(g 1)"), "PUSH_CONST 1; TAIL_CALL_BIND bind:g 1; END");
  EXPECT_EQ(Code("(list (g))"), "CALL_BIND bind:g 0; PRIM list 1; END");
}

// ---- binding forms and captured scopes ----------------------------------------------------

TEST_F(TranslateTest, LetScopesAndCapture) {
  // Each let pushes its init values in order and then enters one scope over them, while let* opens
  // a scope per variable so that later init forms see earlier variables. A lambda called directly
  // is handled like a let, without a LAMBDA. With (a :rest r) and the arguments 1 2 3, two values
  // are left over and PRIM list 2 gathers them; with one argument, PUSH_NIL stands for the empty
  // rest.
  const std::vector<Case> cases = {
      {"(let ((x 1) (y)) x)", "PUSH_CONST 1; PUSH_NIL; ENTER_SCOPE {x y}; LEXICAL_REF x; EXIT_SCOPE {x y}; END"},
      {"(let () 1)", "PUSH_CONST 1; END"},
      // Init forms are translated before the variables are visible.
      {"(let ((x 1)) (let ((x x)) x))",
       "PUSH_CONST 1; ENTER_SCOPE {x}; LEXICAL_REF x; ENTER_SCOPE {x}; LEXICAL_REF x; EXIT_SCOPE {x}; EXIT_SCOPE {x}; END"},
      // A reference from a lambda captures the whole scope, both variables.
      {"(let ((x 1) (y 2)) (lambda () x))",
       "PUSH_CONST 1; PUSH_CONST 2; ENTER_SCOPE {x y}!; LAMBDA <fn {} [LEXICAL_REF x; END]>; EXIT_SCOPE {x y}!; END"},
      // Only the innermost binding of a shadowed name is captured.
      {"(let ((x 1)) (let ((x 2)) (lambda () x)))",
       "PUSH_CONST 1; ENTER_SCOPE {x}; PUSH_CONST 2; ENTER_SCOPE {x}!; LAMBDA <fn {} [LEXICAL_REF x; END]>; "
       "EXIT_SCOPE {x}!; EXIT_SCOPE {x}; END"},
      // The lambda's own parameters are not captured by the lambda itself...
      {"(lambda (x) x)", "LAMBDA <fn {x} [LEXICAL_REF x; END]>; END"},
      // ...but are by a lambda nested in it.
      {"(lambda (x) (lambda () x))", "LAMBDA <fn {x}! [LAMBDA <fn {} [LEXICAL_REF x; END]>; END]>; END"},
      // A lambda call's variables belong to the function it appears in.
      {"(lambda (x) ((lambda (y) (list x y)) 1))",
       "LAMBDA <fn {x} [PUSH_CONST 1; ENTER_SCOPE {y}; LEXICAL_REF x; LEXICAL_REF y; PRIM list 2; EXIT_SCOPE {y}; END]>; END"},
      {"((lambda (x) x) 1)", "PUSH_CONST 1; ENTER_SCOPE {x}; LEXICAL_REF x; EXIT_SCOPE {x}; END"},
      {"((lambda (a :rest r) r) 1 2 3)",
       "PUSH_CONST 1; PUSH_CONST 2; PUSH_CONST 3; PRIM list 2; ENTER_SCOPE {a &r}; LEXICAL_REF r; EXIT_SCOPE {a &r}; END"},
      {"((lambda (a &rest r) r) 1)", "PUSH_CONST 1; PUSH_NIL; ENTER_SCOPE {a &r}; LEXICAL_REF r; EXIT_SCOPE {a &r}; END"},
      {"(let* ((x 1) (y x)) y)",
       "PUSH_CONST 1; ENTER_SCOPE {x}; LEXICAL_REF x; ENTER_SCOPE {y}; LEXICAL_REF y; EXIT_SCOPE {y}; EXIT_SCOPE {x}; END"},
      {"(let* () 1)", "PUSH_CONST 1; END"},
      {"(setq x 1)", "PUSH_CONST 1; GLOBAL_SET x; END"},
      {"(let ((x 1)) (setq x 2))", "PUSH_CONST 1; ENTER_SCOPE {x}; PUSH_CONST 2; LEXICAL_SET x; EXIT_SCOPE {x}; END"},
      {"(let ((x 1)) (lambda () (setq x 2)))",
       "PUSH_CONST 1; ENTER_SCOPE {x}!; LAMBDA <fn {} [PUSH_CONST 2; LEXICAL_SET x; END]>; EXIT_SCOPE {x}!; END"},
      {"(dynamic d)", "DYNAMIC_REF d; END"},
      {"(dynamic-let ((a 1) (b 2)) a)", "PUSH_CONST 1; PUSH_CONST 2; DYNAMIC_LET 2 a b [GLOBAL_REF a; END]; END"},
      {"(dynamic-let () 1)", "PUSH_CONST 1; END"},
  };
  ExpectCodes(cases);
}

TEST_F(TranslateTest, EnterAndExitNameTheSameScope) {
  Value form = Read("(let ((x 1)) x)");
  Value code;
  ASSERT_EQ(translate_toplevel_form(in, form, &code), 0);
  // PUSH_CONST 1 ENTER_SCOPE s LEXICAL_REF x EXIT_SCOPE s END
  Value cells = codelist_first_cell(code);
  // Counting cells from 0, PUSH_CONST takes 0 and 1 and ENTER_SCOPE is 2, so its scope is 3.
  // LEXICAL_REF and x are 4 and 5, which puts the scope of EXIT_SCOPE at 7.
  Value enter = nth_cell(cells, 3);
  Value exit = nth_cell(cells, 7);
  // Sharing one object matters because a capture is discovered after ENTER_SCOPE has been emitted.
  // The state is changed in the scope itself, so both instructions show it.
  EXPECT_TRUE(value_same(enter, exit));
  // The scope is finished and nothing captured it, so its state is the plain constant and not a
  // negative one.
  EXPECT_EQ(integer_of(scope_state(enter)), SCOPE_COMPLETE);
}

// ---- local functions -----------------------------------------------------------------------

TEST_F(TranslateTest, LabelsAndFlet) {
  // CALL_LOCAL carries no argument count, because the parameters are known from the record and the
  // arguments are fitted to them during translation. The body of labels and flet is not in tail
  // position, since END_LABELS or END_FLET still has to run, whereas the body of a local function
  // is. That is why f calls itself with TAIL_CALL_LOCAL inside but is called with CALL_LOCAL
  // outside.
  const std::vector<Case> cases = {
      // labels functions see themselves; flet functions do not.
      {"(labels ((f (x) (f x))) (f 1))",
       "LABELS {{f}}! <fn {x} [LEXICAL_REF x; TAIL_CALL_LOCAL f #rec; END]>; PUSH_CONST 1; CALL_LOCAL f #rec; "
       "END_LABELS; END"},
      {"(flet ((f (x) (f x))) (f 1))",
       "FLET {{f}}! <fn {x} [LEXICAL_REF x; TAIL_CALL_GLOBAL global:f 1; END]>; PUSH_CONST 1; CALL_LOCAL f #rec; "
       "END_FLET; END"},
      {"(flet ((f () 1) (g () 2)) 3)", "FLET {{f g}} <fn {} [PUSH_CONST 1; END]> <fn {} [PUSH_CONST 2; END]>; PUSH_CONST 3; END_FLET; END"},
      {"(flet () 1)", "PUSH_CONST 1; END"},
      {"(flet ((f () 1)) #'f)", "FLET {{f}}! <fn {} [PUSH_CONST 1; END]>; LOCAL_FUNCTION f #rec; END_FLET; END"},
      {"#'car", "GLOBAL_FUNCTION car; END"},
      // Rest parameters: the surplus arguments are gathered, an empty rest list is nil.
      {"(labels ((f (x :rest r) r)) (f 1 2 3) (f 1))",
       "LABELS {{f}}! <fn {x &r} [LEXICAL_REF r; END]>; PUSH_CONST 1; PUSH_CONST 2; PUSH_CONST 3; PRIM list 2; "
       "CALL_LOCAL f #rec; POP; PUSH_CONST 1; PUSH_NIL; CALL_LOCAL f #rec; END_LABELS; END"},
      // An enclosing variable used in a local function is captured.
      {"(let ((y 1)) (labels ((f () y)) 2))",
       "PUSH_CONST 1; ENTER_SCOPE {y}!; LABELS {{f}} <fn {} [LEXICAL_REF y; END]>; PUSH_CONST 2; END_LABELS; EXIT_SCOPE {y}!; END"},
  };
  ExpectCodes(cases);
}

// A second reference must not flip the sign back (the method-local pair is referenced
// twice by a method that tests next-method-p before calling call-next-method).
TEST_F(TranslateTest, FunctionScopeStaysReferencedAfterSecondReference) {
  EXPECT_EQ(Code("(labels ((f () 1)) (f) #'f)"),
            "LABELS {{f}}! <fn {} [PUSH_CONST 1; END]>; CALL_LOCAL f #rec; POP; LOCAL_FUNCTION f #rec; END_LABELS; END");
  // The pair starts with the count 2. The test turns it into -2 and the call must leave it there;
  // negating once more would give 2 and print next 2, as if the method used neither function.
  EXPECT_EQ(Method("(m (x) (if (next-method-p) (call-next-method) nil))"),
            "kind 2 {x} (<object>) [CALL_LOCAL next-method-p #rec; IF [CALL_LOCAL call-next-method #rec; END] "
            "[PUSH_NIL; END]; END] next -2");
}

// ---- conditionals -------------------------------------------------------------------------

TEST_F(TranslateTest, Conditionals) {
  // The rest of an and, or or cond becomes a nested code list that runs only when needed, so (and
  // a b c) is a test of a around a test of b around c. A cond clause with nothing but a test uses
  // OR, because the value of the test is the result. The test t gets no special treatment in cond
  // and is read as a global. A case without clauses still evaluates its key and then drops it.
  const std::vector<Case> cases = {
      {"(if x 1 2)", "GLOBAL_REF x; IF [PUSH_CONST 1; END] [PUSH_CONST 2; END]; END"},
      {"(if x 1)", "GLOBAL_REF x; IF [PUSH_CONST 1; END] [PUSH_NIL; END]; END"},
      // The branches are in tail position when the if is.
      {"(if x (f) (g))", "GLOBAL_REF x; IF [TAIL_CALL_GLOBAL global:f 0; END] [TAIL_CALL_GLOBAL global:g 0; END]; END"},
      {"(list (if x (f)))", "GLOBAL_REF x; IF [CALL_GLOBAL global:f 0; END] [PUSH_NIL; END]; PRIM list 1; END"},
      {"(and)", "PUSH_T; END"},
      {"(or)", "PUSH_NIL; END"},
      {"(and a)", "GLOBAL_REF a; END"},
      {"(and a b c)", "GLOBAL_REF a; AND [GLOBAL_REF b; AND [GLOBAL_REF c; END]; END]; END"},
      {"(or (f) (g))", "CALL_GLOBAL global:f 0; OR [TAIL_CALL_GLOBAL global:g 0; END]; END"},
      {"(cond)", "PUSH_NIL; END"},
      {"(cond (x))", "GLOBAL_REF x; OR [PUSH_NIL; END]; END"},
      {"(cond (x) (y 1 2))",
       "GLOBAL_REF x; OR [GLOBAL_REF y; IF [PUSH_CONST 1; POP; PUSH_CONST 2; END] [PUSH_NIL; END]; END]; END"},
      {"(cond (x (f)) (t 2))",
       "GLOBAL_REF x; IF [TAIL_CALL_GLOBAL global:f 0; END] [GLOBAL_REF t; IF [PUSH_CONST 2; END] [PUSH_NIL; END]; END]; END"},
      {"(case 3 ((1 2) 'a) (t 'b))", "PUSH_CONST 3; CASE 2 (1 2) [PUSH_CONST a; END] nil [PUSH_CONST b; END]; END"},
      {"(case 3)", "PUSH_CONST 3; POP; PUSH_NIL; END"},
      {"(case-using #'eql 3)", "GLOBAL_FUNCTION eql; PUSH_CONST 3; POP; POP; PUSH_NIL; END"},
      {"(case-using #'eql k ((a) 1))", "GLOBAL_FUNCTION eql; GLOBAL_REF k; CASE_USING 1 (a) [PUSH_CONST 1; END]; END"},
      // Clause bodies are not in tail position: the case finishes after them.
      {"(case k ((1) (f)))", "GLOBAL_REF k; CASE 1 (1) [CALL_GLOBAL global:f 0; END]; END"},
  };
  ExpectCodes(cases);
}

// ---- iteration, blocks, exits -------------------------------------------------------------

TEST_F(TranslateTest, IterationBlocksAndExits) {
  // FOR takes its initial values from the stack and has three lists: the end test, the result and
  // the body. The body drops its own value and then pushes a next value for each variable in
  // order. A variable without a step pushes itself, so the number of values matches the scope. A
  // tagbody without tags is translated like a progn. With code before the tags a and b there are
  // three segments: before a, between a and b, and after b.
  const std::vector<Case> cases = {
      {"(while x (f))", "WHILE [GLOBAL_REF x; END] [CALL_GLOBAL global:f 0; END]; END"},
      {"(for ((i 0 (+ i 1)) (j 5)) ((= i j) i) (f i))",
       "PUSH_CONST 0; PUSH_CONST 5; FOR {i j} [LEXICAL_REF i; LEXICAL_REF j; PRIM = 2; END] [LEXICAL_REF i; END] "
       "[LEXICAL_REF i; CALL_GLOBAL global:f 1; POP; LEXICAL_REF i; PUSH_CONST 1; PRIM + 2; LEXICAL_REF j; END]; END"},
      {"(for ((i 0)) (t))", "PUSH_CONST 0; FOR {i} [GLOBAL_REF t; END] [PUSH_NIL; END] [PUSH_NIL; POP; LEXICAL_REF i; END]; END"},
      {"(block b (return-from b 1))", "BLOCK [PUSH_CONST 1; RETURN_FROM block:b; END] block:b; END"},
      {"(block b (lambda () (return-from b 1)))",
       "BLOCK [LAMBDA <fn {} [PUSH_CONST 1; RETURN_FROM block:b; END]>; END] block:b; END"},
      {"(catch 'x (throw 'x 1))", "PUSH_CONST x; CATCH [PUSH_CONST x; PUSH_CONST 1; THROW; END]; END"},
      {"(tagbody)", "PUSH_NIL; END"},
      {"(tagbody 1 2)", "PUSH_CONST 1; POP; PUSH_CONST 2; END"},
      {"(tagbody a (go a))", "TAGBODY tags(-1 a) ([GO go:a; END]); END"},
      {"(tagbody (f) a b (g) (h))",
       "TAGBODY tags(2 a b) ([CALL_GLOBAL global:f 0; END] [PUSH_NIL; END] "
       "[CALL_GLOBAL global:g 0; POP; CALL_GLOBAL global:h 0; END]); END"},
      {"(unwind-protect 1 2 3)", "UNWIND_PROTECT [PUSH_CONST 1; END] [PUSH_CONST 2; POP; PUSH_CONST 3; END]; END"},
      {"(unwind-protect 1)", "UNWIND_PROTECT [PUSH_CONST 1; END] [PUSH_NIL; END]; END"},
  };
  ExpectCodes(cases);
}

// Every textual block is its own identity: return-from names the innermost one.
TEST_F(TranslateTest, ReturnFromTargetsTheInnermostBlockEntry) {
  Value form = Read("(block b (block b (return-from b 1)))");
  Value code;
  ASSERT_EQ(translate_toplevel_form(in, form, &code), 0);
  // BLOCK body entry END, the inner block in the outer body, PUSH_CONST 1 RETURN_FROM entry
  Value outer_body = nth_cell(codelist_first_cell(code), 1);
  // BLOCK has the body in cell 1 and the entry in cell 2. In the inner body PUSH_CONST takes cells
  // 0 and 1 and RETURN_FROM cell 2, so the entry it leaves is in cell 3.
  Value outer_entry = nth_cell(codelist_first_cell(code), 2);
  Value inner_body = nth_cell(codelist_first_cell(outer_body), 1);
  Value inner_entry = nth_cell(codelist_first_cell(outer_body), 2);
  Value target = nth_cell(codelist_first_cell(inner_body), 3);
  // Both entries would print as block:b, so only identity shows that the two blocks are distinct
  // and which of them is left.
  EXPECT_FALSE(value_same(outer_entry, inner_entry));
  EXPECT_TRUE(value_same(target, inner_entry));
}

// ---- assignment, types, streams, conditions -----------------------------------------------------

TEST_F(TranslateTest, SetfPlaces) {
  // The new value is pushed before the operands of the place, the order in which the set-
  // functions take their arguments, so both ways of writing share the same opcodes. The count of
  // SET_AREF includes the value: for (aref a 1 2) it is the value, the array and two indices,
  // which makes 4. An operator that is not a known place becomes SET_ACCESSOR with its name.
  const std::vector<Case> cases = {
      {"(setf x 1)", "PUSH_CONST 1; GLOBAL_SET x; END"},
      {"(let ((x 1)) (setf x 2))", "PUSH_CONST 1; ENTER_SCOPE {x}; PUSH_CONST 2; LEXICAL_SET x; EXIT_SCOPE {x}; END"},
      {"(setf (dynamic d) 1)", "PUSH_CONST 1; DYNAMIC_SET d; END"},
      {"(setf (car x) 3)", "PUSH_CONST 3; GLOBAL_REF x; SET_CAR; END"},
      {"(setf (cdr x) 3)", "PUSH_CONST 3; GLOBAL_REF x; SET_CDR; END"},
      {"(setf (aref a 1 2) v)", "GLOBAL_REF v; GLOBAL_REF a; PUSH_CONST 1; PUSH_CONST 2; SET_AREF 4; END"},
      {"(setf (garef a 1) v)", "GLOBAL_REF v; GLOBAL_REF a; PUSH_CONST 1; SET_GAREF 3; END"},
      {"(setf (elt s 1) v)", "GLOBAL_REF v; GLOBAL_REF s; PUSH_CONST 1; SET_ELT; END"},
      {"(setf (property s p) v)", "GLOBAL_REF v; GLOBAL_REF s; GLOBAL_REF p; SET_PROPERTY; END"},
      {"(setf (point-x o) 1)", "PUSH_CONST 1; GLOBAL_REF o; SET_ACCESSOR point-x; END"},
  };
  ExpectCodes(cases);
}

TEST_F(TranslateTest, ClassesStreamsConditionsAndTime) {
  // The class in the, assure and convert is a name kept as an operand and is not evaluated. A
  // stream or handler expression is pushed before the instruction whose nested list is the body.
  // Parts left out are filled in with a push, nil for an empty body or for the missing value of
  // continue-condition, so the instruction finds the same number of operands either way.
  const std::vector<Case> cases = {
      {"(class <integer>)", "CLASS <integer>; END"},
      {"(the <integer> 1)", "PUSH_CONST 1; THE <integer>; END"},
      {"(assure <integer> 1)", "PUSH_CONST 1; ASSURE <integer>; END"},
      {"(convert 1 <float>)", "PUSH_CONST 1; CONVERT <float>; END"},
      {"(with-standard-input s 1)", "GLOBAL_REF s; WITH_STANDARD_INPUT [PUSH_CONST 1; END]; END"},
      {"(with-standard-output s 1)", "GLOBAL_REF s; WITH_STANDARD_OUTPUT [PUSH_CONST 1; END]; END"},
      {"(with-error-output s)", "GLOBAL_REF s; WITH_ERROR_OUTPUT [PUSH_NIL; END]; END"},
      // Without an element class the integer 8 is pushed, exactly as when it is written.
      {"(with-open-input-file (s \"f\") s)",
       "PUSH_CONST \"f\"; PUSH_CONST 8; WITH_OPEN_INPUT_FILE {s} [LEXICAL_REF s; END]; END"},
      {"(with-open-input-file (s \"f\" 8) s)",
       "PUSH_CONST \"f\"; PUSH_CONST 8; WITH_OPEN_INPUT_FILE {s} [LEXICAL_REF s; END]; END"},
      {"(with-open-output-file (s n) (lambda () s))",
       "GLOBAL_REF n; PUSH_CONST 8; WITH_OPEN_OUTPUT_FILE {s}! [LAMBDA <fn {} [LEXICAL_REF s; END]>; END]; END"},
      {"(with-open-io-file (s n) 1)", "GLOBAL_REF n; PUSH_CONST 8; WITH_OPEN_IO_FILE {s} [PUSH_CONST 1; END]; END"},
      {"(ignore-errors)", "IGNORE_ERRORS [PUSH_NIL; END]; END"},
      {"(ignore-errors 1 2)", "IGNORE_ERRORS [PUSH_CONST 1; POP; PUSH_CONST 2; END]; END"},
      {"(continue-condition c)", "GLOBAL_REF c; PUSH_NIL; CONTINUE_CONDITION; END"},
      {"(continue-condition c 5)", "GLOBAL_REF c; PUSH_CONST 5; CONTINUE_CONDITION; END"},
      {"(with-handler h 1)", "GLOBAL_REF h; WITH_HANDLER [PUSH_CONST 1; END]; END"},
      {"(time (+ 1 2))", "TIME [PUSH_CONST 1; PUSH_CONST 2; PRIM + 2; END]; END"},
  };
  ExpectCodes(cases);
}

// ---- quasiquote -------------------------------------------------------------------------------

TEST_F(TranslateTest, Quasiquote) {
  // The elements are pushed from left to right, then the tail, and one QUASI_CONS per element
  // builds the list from its end. For (a ,x ,@y b) that is four elements, nil and four QUASI_CONS.
  // SPLICE follows the value it applies to. A template inside an unquoted form starts at its own
  // first level, so the x in the inner one is evaluated.
  const std::vector<Case> cases = {
      {"`a", "PUSH_CONST a; END"},
      {"`()", "PUSH_NIL; END"},
      {"`,x", "GLOBAL_REF x; END"},
      {"`(a ,x ,@y b)",
       "PUSH_CONST a; GLOBAL_REF x; GLOBAL_REF y; SPLICE; PUSH_CONST b; PUSH_NIL; QUASI_CONS; QUASI_CONS; QUASI_CONS; "
       "QUASI_CONS; END"},
      {"`(a . ,@x)", "PUSH_CONST a; GLOBAL_REF x; SPLICE; QUASI_CONS; END"},
      {"`(1 . 2)", "PUSH_CONST 1; PUSH_CONST 2; QUASI_CONS; END"},
      {"`(,(car `(,x)))", "GLOBAL_REF x; PUSH_NIL; QUASI_CONS; PRIM car 1; PUSH_NIL; QUASI_CONS; END"},
      // One level deeper the unquoted template is rebuilt...
      {"``(a ,x)", "PUSH_CONST a; PUSH_CONST x; UNQUOTE; PUSH_NIL; QUASI_CONS; QUASI_CONS; QUASIQUOTE; END"},
      {"``(a ,@x)", "PUSH_CONST a; PUSH_CONST x; UNQUOTE_SPLICING; PUSH_NIL; QUASI_CONS; QUASI_CONS; QUASIQUOTE; END"},
      {"(let ((x 5)) `(a ,x))",
       "PUSH_CONST 5; ENTER_SCOPE {x}; PUSH_CONST a; LEXICAL_REF x; PUSH_NIL; QUASI_CONS; QUASI_CONS; EXIT_SCOPE {x}; END"},
  };
  ExpectCodes(cases);
}

// ``(a ,,x): the inner unquote is one level down, so x is evaluated and the template
// holds ,5 for x = 5.
// A vector in a template is built as the list of its elements, then converted, so that
// unquotes and splices inside it are filled; the class is named by a path from the root.
TEST_F(TranslateTest, VectorTemplatesAreBuiltLikeLists) {
  // CONVERT comes directly after the QUASI_CONS that finish the elements of the vector. In (a
  // #(,x)) the inner list is therefore already a vector when the outer list takes it as its second
  // element.
  const std::vector<Case> cases = {
      {"`#(1 ,x ,@l)",
       "PUSH_CONST 1; GLOBAL_REF x; GLOBAL_REF l; SPLICE; PUSH_NIL; QUASI_CONS; QUASI_CONS; QUASI_CONS; "
       "CONVERT :islisp:<general-vector>; END"},
      {"`#()", "PUSH_NIL; CONVERT :islisp:<general-vector>; END"},
      {"`(a #(,x))",
       "PUSH_CONST a; GLOBAL_REF x; PUSH_NIL; QUASI_CONS; CONVERT :islisp:<general-vector>; PUSH_NIL; QUASI_CONS; "
       "QUASI_CONS; END"},
      {"``#(,,x)",
       "GLOBAL_REF x; UNQUOTE; PUSH_NIL; QUASI_CONS; CONVERT :islisp:<general-vector>; QUASIQUOTE; END"},
  };
  ExpectCodes(cases);
}

TEST_F(TranslateTest, SetDynamicAssignsTheDynamicVariable) {
  // The value form is evaluated, the variable is a bare name. The number of parts is part of the
  // syntax here, so too few or too many give a syntax-error and not an arity-error, and a dotted
  // end is reported as dot-list.
  const std::vector<Case> cases = {
      {"(set-dynamic 1 d)", "PUSH_CONST 1; DYNAMIC_SET d; END"},
      {"(set-dynamic (car x) d)", "GLOBAL_REF x; PRIM car 1; DYNAMIC_SET d; END"},
      {"(set-dynamic 1)", "error: violation : syntax-error"},
      {"(set-dynamic 1 d 2)", "error: violation : syntax-error"},
      {"(set-dynamic 1 . d)", "error: violation : dot-list"},
      {"(set-dynamic 1 2)", "error: domain-error"},
      {"(set-dynamic 1 \"d\")", "error: domain-error"},
  };
  ExpectCodes(cases);
}

// t, nil, keywords and constants cannot be bound or assigned, wherever the variable is.
TEST_F(TranslateTest, ConstantsAreNeitherBoundNorAssigned) {
  const std::vector<Case> cases = {
      {"(let ((t 1)) 1)", "error: immutable-binding"},
      {"(let ((nil 1)) 1)", "error: immutable-binding"},
      {"(let ((:k 1)) 1)", "error: immutable-binding"},
      {"(let ((*pi* 1)) 1)", "error: immutable-binding"},
      {"(let* ((x 1) (*most-positive-float* 1)) 1)", "error: immutable-binding"},
      {"(dynamic-let ((t 1)) 1)", "error: immutable-binding"},
      {"(for ((nil 0)) (t))", "error: immutable-binding"},
      {"(with-open-input-file (t \"f\") 1)", "error: immutable-binding"},
      {"(lambda (x t) x)", "error: immutable-binding"},
      {"(lambda (x :rest nil) x)", "error: immutable-binding"},
      {"(lambda (:key) 1)", "error: immutable-binding"},
      {"((lambda (*pi*) 1) 2)", "error: immutable-binding"},
      {"(flet ((f (t) 1)) 1)", "error: immutable-binding"},
      {"(labels ((f (*most-negative-float*) 1)) 1)", "error: immutable-binding"},
      {"(setq t 1)", "error: immutable-binding"},
      {"(setq nil 1)", "error: immutable-binding"},
      {"(setq :k 1)", "error: immutable-binding"},
      {"(setq :islisp:*pi* 1)", "error: immutable-binding"},
      {"(setf nil 1)", "error: immutable-binding"},
      {"(setf *pi* 1)", "error: immutable-binding"},
      // Still variables: the rest marker, a keyword-rooted package path, other names.
      {"(lambda (:rest r) r)", "LAMBDA <fn {&r} [LEXICAL_REF r; END]>; END"},
      {"(setq :islisp:x 1)", "PUSH_CONST 1; GLOBAL_SET :islisp:x; END"},
      {"(let ((pi 1)) pi)", "PUSH_CONST 1; ENTER_SCOPE {pi}; LEXICAL_REF pi; EXIT_SCOPE {pi}; END"},
  };
  ExpectCodes(cases);
  // Named functions and methods are translated through entry points of their own, so their
  // parameters are tried separately: a plain one, one with a specializer and a rest parameter.
  EXPECT_EQ(Function("(f (t) 1)"), "error: immutable-binding");
  EXPECT_EQ(Method("(m ((t <integer>)) 1)"), "error: immutable-binding");
  EXPECT_EQ(Method("(m (nil) 1)"), "error: immutable-binding");
  EXPECT_EQ(Method("(m (x :rest :k) 1)"), "error: immutable-binding");
}

// Whether a variable is a constant is looked up without resolving its name, which would
// leave a Bind behind in every package on the way for each lexical variable ever compiled.
TEST_F(TranslateTest, CheckingALexicalVariableCreatesNoBinds) {
  // The form binds one variable with let and one with for, so both ways of making a scope are
  // covered by the search for binds below.
  EXPECT_EQ(Code("(let ((never-a-global 1)) (for ((also-lexical 0)) (t) never-a-global))"),
            "PUSH_CONST 1; ENTER_SCOPE {never-a-global}; PUSH_CONST 0; FOR {also-lexical} [GLOBAL_REF t; END] "
            "[PUSH_NIL; END] [LEXICAL_REF never-a-global; POP; LEXICAL_REF also-lexical; END]; "
            "EXIT_SCOPE {never-a-global}; END");
  for (const char* name : {"never-a-global", "also-lexical"}) {
    StringObject* text;
    // The lookup needs an interned string. Interning makes no Bind, so the test does not itself
    // create what it expects to be missing.
    ASSERT_EQ(intern_string(in, name, &text), 0);
    EXPECT_EQ(find_bind(islisp_package(), text), nullptr) << name;
    EXPECT_EQ(find_bind(system_package(), text), nullptr) << name;
  }
}

TEST_F(TranslateTest, NestedQuasiquoteLowersTheLevelInsideEachUnquote) {
  // The template starts at level 2. The first comma lowers it to 1, so the unquote is rebuilt as
  // UNQUOTE; the second lowers it to 0, so x is evaluated now. The one QUASIQUOTE is the inner of
  // the two, as the outer is used up by the translation.
  EXPECT_EQ(Code("``(a ,,x)"), "PUSH_CONST a; GLOBAL_REF x; UNQUOTE; PUSH_NIL; QUASI_CONS; QUASI_CONS; QUASIQUOTE; END");
  EXPECT_EQ(Code("(let ((x 5)) ``(a ,,x))"),
            "PUSH_CONST 5; ENTER_SCOPE {x}; PUSH_CONST a; LEXICAL_REF x; UNQUOTE; PUSH_NIL; QUASI_CONS; QUASI_CONS; "
            "QUASIQUOTE; EXIT_SCOPE {x}; END");
  EXPECT_EQ(Code("``(a ,@,x)"),
            "PUSH_CONST a; GLOBAL_REF x; UNQUOTE_SPLICING; PUSH_NIL; QUASI_CONS; QUASI_CONS; QUASIQUOTE; END");
  // Starting at level 3, the commas lead to 2, 1 and 0. The first two are rebuilt and the third
  // evaluates x, hence two UNQUOTE, and two QUASIQUOTE for the inner two templates.
  EXPECT_EQ(Code("```,,,x"), "GLOBAL_REF x; UNQUOTE; UNQUOTE; QUASIQUOTE; QUASIQUOTE; END");
}

// ---- named functions -----------------------------------------------------------------------------

TEST_F(TranslateTest, NamedFunctionsCallThemselvesDirectly) {
  // A self call has no operands: the callee is the running function and the number of values is
  // settled by its lambda list during translation.
  EXPECT_EQ(Function("(f (x) (if (= x 0) 1 (f (- x 1))))"),
            "<fn {x} [LEXICAL_REF x; PUSH_CONST 0; PRIM = 2; IF [PUSH_CONST 1; END] "
            "[LEXICAL_REF x; PUSH_CONST 1; PRIM - 2; TAIL_CALL_SELF; END]; END]>");
  EXPECT_EQ(Function("(f (x) (list (f x)))"), "<fn {x} [LEXICAL_REF x; CALL_SELF; PRIM list 1; END]>");
  // Of three arguments one fills a and two go into the rest list, and the second call pushes nil
  // for it. So a self call pushes exactly two values whatever the written count was.
  EXPECT_EQ(Function("(f (a :rest r) (f 1 2 3) (f 1))"),
            "<fn {a &r} [PUSH_CONST 1; PUSH_CONST 2; PUSH_CONST 3; PRIM list 2; CALL_SELF; POP; PUSH_CONST 1; PUSH_NIL; "
            "TAIL_CALL_SELF; END]>");
  // A self call cannot cross a lambda; the parameter used inside it is captured.
  EXPECT_EQ(Function("(f (x) (lambda () (f x)))"),
            "<fn {x}! [LAMBDA <fn {} [LEXICAL_REF x; TAIL_CALL_GLOBAL global:f 1; END]>; END]>");
  // A local function of the same name shadows the self call.
  EXPECT_EQ(Function("(f () (flet ((f () 1)) (f)))"),
            "<fn {} [FLET {{f}}! <fn {} [PUSH_CONST 1; END]>; CALL_LOCAL f #rec; END_FLET; END]>");
  // The parameters of the function are known while its body is translated, so a missing argument
  // is refused at once, unlike a call through a global name, whose count is carried along.
  EXPECT_EQ(Function("(f (x) (f))"), "error: violation : arity-error");
  EXPECT_EQ(Function("(f (x :rest r) (f))"), "error: violation : arity-error");
}

// ---- methods ---------------------------------------------------------------------------------------

TEST_F(TranslateTest, MethodRecordsKeepTheirKindAndSpecializers) {
  // A parameter without a specializer gets <object> and the rest parameter gets <list>, so the
  // list of specializers is as long as that of the parameters.
  EXPECT_EQ(Method("(m ((x <integer>) y :rest r) x)"),
            "kind 2 {x y &r} (<integer> <object> <list>) [LEXICAL_REF x; END] next 2");
  // call-next-method of an around method is a local call of the method-local pair, and the
  // kind stays 0 in the record up to assembly.
  EXPECT_EQ(Method("(m :around (x) (call-next-method))"), "kind 0 {x} (<object>) [CALL_LOCAL call-next-method #rec; END] next -2");
  // In a :before method there is no method-local pair, so the name is looked up like that of any
  // other global function and no next part is printed.
  EXPECT_EQ(Method("(m :before (x) (call-next-method))"), "kind 1 {x} (<object>) [CALL_GLOBAL global:call-next-method 0; END]");
  EXPECT_EQ(Method("(m :after () 1)"), "kind 3 {} nil [PUSH_CONST 1; END]");
  // The method body is not in tail position.
  EXPECT_EQ(Method("(m (x) (f x))"), "kind 2 {x} (<object>) [LEXICAL_REF x; CALL_GLOBAL global:f 1; END] next 2");
  // The local call-next-method takes no arguments, so passing one is refused like a wrong count
  // for any local function.
  EXPECT_EQ(Method("(m (x) (call-next-method 1))"), "error: violation : arity-error");
}

// Every method gets a FunctionScope header of its own: a later method that does not use
// the pair must not inherit the referenced sign of an earlier one.
TEST_F(TranslateTest, MethodLocalFunctionScopeIsFreshPerMethod) {
  Value first, second;
  Method("(m (x) (call-next-method))", &first);
  Method("(m (x) x)", &second);
  // The second record is made after the first one was marked as using the next method. A shared
  // header would carry the negative count over and make this second check fail.
  EXPECT_TRUE(method_record_uses_next(first));
  EXPECT_FALSE(method_record_uses_next(second));
  // Both stand for the same two records, which the assembler recognises by identity.
  EXPECT_TRUE(value_same(function_scope_records(method_record_function_scope(first)),
                         in->compiler->next_method_records));
}

// ---- violations and other compile-time errors ------------------------------------------------------

TEST_F(TranslateTest, EachViolationFromAMinimalForm) {
  // Each form breaks one rule, and the second part of the name tells which. In `(a ,(b ,c)) the
  // first comma already lowers the level to 0, so the second has no template left to leave. A
  // block or tag is looked for in the enclosing forms, and one that is found in none of them is an
  // error during translation. Definitions are refused inside let even when it binds nothing.
  const std::vector<Case> cases = {
      {"(if x)", "error: violation : syntax-error"},
      {",x", "error: violation : unquote"},
      {"(list ,@x)", "error: violation : unquote"},
      {"`(a ,(b ,c))", "error: violation : unquote"},
      {"(f a . b)", "error: violation : dot-list"},
      {"(progn 1 . 2)", "error: violation : dot-list"},
      {"(1 2)", "error: violation : bad-operator"},
      {"((f) 2)", "error: violation : bad-operator"},
      {"((lambda) 1)", "error: violation : lambda"},
      {"(lambda (1) 1)", "error: violation : lambda-list"},
      {"(lambda (a:b) 1)", "error: violation : lambda-list"},
      {"(lambda (x :rest) 1)", "error: violation : lambda-list"},
      {"(lambda (x :rest a b) 1)", "error: violation : lambda-list"},
      {"(lambda (x . y) 1)", "error: violation : lambda-list"},
      {"(lambda x 1)", "error: violation : lambda-list"},
      {"(lambda (x x) 1)", "error: violation : same-name-parameter"},
      {"(let ((x 1) (x 2)) x)", "error: violation : same-name-parameter"},
      {"(for ((i 0) (i 1)) (t))", "error: violation : same-name-parameter"},
      {"(flet ((f () 1) (f () 2)) 1)", "error: violation : same-name-function"},
      {"(labels ((f () 1) (f () 2)) 1)", "error: violation : same-name-function"},
      {"(return-from b 1)", "error: violation : bad-block"},
      {"(block a (return-from b 1))", "error: violation : bad-block"},
      {"(go x)", "error: violation : bad-tagbody-tag"},
      {"(tagbody a (tagbody b (go c)))", "error: violation : bad-tagbody-tag"},
      {"(labels ((f (x) x)) (f))", "error: violation : arity-error"},
      {"(labels ((f (x :rest r) x)) (f))", "error: violation : arity-error"},
      {"(let () (defun f () 1))", "error: violation : not-top-form"},
      {"(list (defmacro m () 1))", "error: violation : not-top-form"},
      {"(progn (in-package p))", "error: violation : not-top-form"},
      {"(lambda)", "error: violation : syntax-error"},
  };
  ExpectCodes(cases);
  // Each qualifier is valid alone; the error is that there are two of them.
  EXPECT_EQ(Method("(m :before :after (x) x)"), "error: violation : method-qualifiers");
}

TEST_F(TranslateTest, MalformedSpecialForms) {
  // Some rows differ little from accepted forms. let accepts (x) without an init form and uses
  // nil, but let* and dynamic-let refuse it. (cond) is valid while an empty clause is not. for
  // needs at least one variable. The t clause of a case must be the last. Lists that end in a dot
  // are reported as dot-list, apart from the other shape errors.
  const std::vector<Case> cases = {
      {"(if)", "error: violation : syntax-error"},
      {"(if 1 2 3 4)", "error: violation : syntax-error"},
      {"(quote)", "error: violation : syntax-error"},
      {"(quote 1 2)", "error: violation : syntax-error"},
      {"(let)", "error: violation : syntax-error"},
      {"(let x)", "error: violation : syntax-error"},
      {"(let (x) x)", "error: violation : syntax-error"},
      {"(let ((x 1 2)) x)", "error: violation : syntax-error"},
      {"(let ((x 1) . y) x)", "error: violation : dot-list"},
      {"(let* ((x)) x)", "error: violation : syntax-error"},
      {"(let* ((x 1 2)) x)", "error: violation : syntax-error"},
      {"(dynamic-let ((x)) x)", "error: violation : syntax-error"},
      {"(for () (t) 1)", "error: violation : syntax-error"},
      {"(for ((i)) (t))", "error: violation : syntax-error"},
      {"(for ((i 0 1 2)) (t))", "error: violation : syntax-error"},
      {"(for ((i 0)) t)", "error: violation : syntax-error"},
      {"(for ((i 0)))", "error: violation : syntax-error"},
      {"(case 3 (t 1) ((1) 2))", "error: violation : syntax-error"},
      {"(case 3 (1 2))", "error: violation : syntax-error"},
      {"(case 3 (() 2))", "error: violation : syntax-error"},
      {"(case 3 ((1 . 2) 2))", "error: violation : dot-list"},
      {"(case)", "error: violation : syntax-error"},
      {"(case-using #'eql)", "error: violation : syntax-error"},
      {"(cond 1)", "error: violation : syntax-error"},
      {"(cond ())", "error: violation : syntax-error"},
      {"(while)", "error: violation : syntax-error"},
      {"(block)", "error: violation : syntax-error"},
      {"(return-from b)", "error: violation : syntax-error"},
      {"(catch)", "error: violation : syntax-error"},
      {"(throw 1)", "error: violation : syntax-error"},
      {"(unwind-protect)", "error: violation : syntax-error"},
      {"(go)", "error: violation : syntax-error"},
      {"(the <integer>)", "error: violation : syntax-error"},
      {"(with-standard-output)", "error: violation : syntax-error"},
      {"(with-open-input-file (s) 1)", "error: violation : syntax-error"},
      {"(with-open-input-file s 1)", "error: violation : syntax-error"},
      {"(with-open-input-file (s \"f\" 8 9) 1)", "error: violation : syntax-error"},
      {"(with-handler)", "error: violation : syntax-error"},
      {"(continue-condition)", "error: violation : syntax-error"},
      {"(continue-condition c 1 2)", "error: violation : syntax-error"},
      {"(time)", "error: violation : syntax-error"},
      {"(setf x)", "error: violation : syntax-error"},
      {"(setf 5 1)", "error: violation : syntax-error"},
      {"(setf (aref) 1)", "error: violation : syntax-error"},
      {"(setf (aref a . 1) 1)", "error: violation : dot-list"},
      {"(setf (car) 1)", "error: violation : syntax-error"},
      {"(setf (elt s) 1)", "error: violation : syntax-error"},
      {"(setf (a:b o) 1)", "error: violation : syntax-error"},
      {"(flet (f) 1)", "error: violation : syntax-error"},
      {"(flet ((f)) 1)", "error: violation : syntax-error"},
      {"(labels x 1)", "error: violation : syntax-error"},
  };
  ExpectCodes(cases);
}

TEST_F(TranslateTest, NamesThatMustBeSymbols) {
  // A name that is not a symbol is a domain-error, and a name with a package path in a binding
  // position gets an error of its own. Both differ from the syntax-error for a form of the wrong
  // shape, so these names are judged after the shape was accepted.
  const std::vector<Case> cases = {
      {"(let ((1 2)) 3)", "error: domain-error"},
      // let* refuses a non-symbol variable as let does, instead of binding a name that can
      // never be referenced.
      {"(let* ((1 2)) 3)", "error: domain-error"},
      {"(let* ((\"x\" 2)) 3)", "error: domain-error"},
      {"(function (lambda (x) x))", "error: domain-error"},
      {"(setq 1 2)", "error: domain-error"},
      {"(setf ((f) o) 1)", "error: domain-error"},
      {"(setf (dynamic 1) 1)", "error: domain-error"},
      {"(dynamic 1)", "error: domain-error"},
      {"(dynamic-let ((1 2)) 3)", "error: domain-error"},
      {"(block 1 2)", "error: domain-error"},
      {"(go 1)", "error: domain-error"},
      {"(class 1)", "error: domain-error"},
      {"(the 1 2)", "error: domain-error"},
      {"(convert 2 \"x\")", "error: domain-error"},
      {"(for ((1 0)) (t))", "error: domain-error"},
      {"(flet ((1 () 1)) 1)", "error: domain-error"},
      {"(with-open-input-file (1 \"f\") 1)", "error: domain-error"},
      {"(let ((a:b 1)) 1)", "error: pacakge-qualifier"},
      {"(let* ((a:b 1)) 1)", "error: pacakge-qualifier"},
      {"(block a:b 1)", "error: pacakge-qualifier"},
  };
  ExpectCodes(cases);
  // Method parameters report bad names differently from those of lambda: (1) and (a:b) are
  // lambda-list violations in a lambda, but a domain-error and a pacakge-qualifier here. Only a
  // specialized parameter of the wrong length and a misplaced :rest give lambda-list.
  EXPECT_EQ(Method("(m ((x <integer> y)) x)"), "error: violation : lambda-list");
  EXPECT_EQ(Method("(m ((1 <integer>)) 1)"), "error: domain-error");
  EXPECT_EQ(Method("(m ((x 1)) 1)"), "error: domain-error");
  EXPECT_EQ(Method("(m (1) 1)"), "error: domain-error");
  EXPECT_EQ(Method("(m (a:b) 1)"), "error: pacakge-qualifier");
  EXPECT_EQ(Method("(m (x x) 1)"), "error: violation : same-name-parameter");
  EXPECT_EQ(Method("(m :foo (x) 1)"), "error: violation : syntax-error");
  EXPECT_EQ(Method("(m :around)"), "error: violation : syntax-error");
  EXPECT_EQ(Method("(m (x :rest) 1)"), "error: violation : lambda-list");
}

// A closure or method header holds the parameter count in one byte.
TEST_F(TranslateTest, LambdaListOfMoreThan255ParametersIsRefused) {
  // Builds the text of a lambda expression or of a method form, depending on the head, with n
  // distinct parameters p0, p1 and so on. They must be distinct, because a repeated name would be
  // refused for another reason.
  auto lambda_of = [](int n, const char* head) {
    std::string text = std::string("(") + head + " (";
    for (int i = 0; i < n; ++i) text += " p" + std::to_string(i);
    return text + ") 1)";
  };
  // Seven characters cover LAMBDA and the space after it, which is enough to show that 255
  // parameters are accepted without writing them out.
  EXPECT_EQ(Code(lambda_of(255, "lambda").c_str()).substr(0, 7), "LAMBDA ");
  EXPECT_EQ(Code(lambda_of(256, "lambda").c_str()), "error: violation : lambda-list");
  EXPECT_EQ(Method(lambda_of(256, "m").c_str()), "error: violation : lambda-list");
}

// Objects that cannot come from the reader: a non-datum as a form, or inside a template.
TEST_F(TranslateTest, ObjectsThatCannotBeEvaluatedOrQuasiquoted) {
  // The object is handed to FormCode directly, since no source text stands for it.
  EXPECT_EQ(FormCode(make_built_in_class(CLASS_SYMBOL)), "error: violation : unknown-object");
  Value template_cell;
  ASSERT_EQ(make_quasi_cell(in, TAG_QUASIQUOTE, make_built_in_class(CLASS_SYMBOL), &template_cell), 0);
  // Pushed so that the cell stays on the stack during the translation. FormCode cuts back to the
  // depth it finds, which is above this slot.
  ASSERT_EQ(stack_push(in, template_cell), 0);
  EXPECT_EQ(FormCode(template_cell), "error: violation");
}

// A failed translation is reported, the state is clean, and the next one works.
TEST_F(TranslateTest, FailureLeavesNothingBehind) {
  uint32_t depth = stack_depth(in);
  // The faulty (if) sits inside a local function inside a block inside a let, so scopes, function
  // scopes and blocks are all open when the translation fails.
  EXPECT_EQ(Code("(let ((x 1)) (block b (labels ((f () (if))) 1)))"), "error: violation : syntax-error");
  EXPECT_EQ(stack_depth(in), depth);
  CompilerState* s = in->compiler;
  // No other compilation is under way, so a clean state means empty chains and level 0. A scope
  // left here would make a later global variable of the same name look lexical.
  EXPECT_EQ(s->scopes.tag, TAG_NIL);
  EXPECT_EQ(s->function_scopes.tag, TAG_NIL);
  EXPECT_EQ(s->blocks.tag, TAG_NIL);
  EXPECT_EQ(s->quasiquote_level, 0);
  // Shows that x is global again and no longer the variable of the failed let.
  EXPECT_EQ(Code("x"), "GLOBAL_REF x; END");
}

// ---- nesting --------------------------------------------------------------------------------

// (progn (progn ... 1)) nested n deep, built directly (the reader may bound its own depth).
Value nested_progn(Interp* in, int n) {
  // Each turn wraps the form in two cells, first (form) and then (progn form), so n = 2 gives
  // (progn (progn 1)). The result is left on the value stack and is not popped for the caller.
  Value form = make_integer(1);
  for (int i = 0; i < n; ++i) {
    // Keeps the form built so far on the stack while the cell that will hold it is being made.
    EXPECT_EQ(stack_push(in, form), 0);
    EXPECT_EQ(make_cons(in, form, NIL_VALUE, &form), 0);
    stack_pop(in);
    EXPECT_EQ(make_cons(in, predefined_symbol_value(PSYM_PROGN), form, &form), 0);
  }
  EXPECT_EQ(stack_push(in, form), 0);
  return form;
}

TEST_F(TranslateTest, DeeplyNestedFormIsAnErrorNotACrash) {
  // n progn forms around the constant are n + 1 nested forms, so this call goes exactly
  // MAX_TRANSLATE_DEPTH deep and must succeed, while the next one goes two deeper and must fail.
  EXPECT_EQ(FormCode(nested_progn(in, int(MAX_TRANSLATE_DEPTH) - 1)), "PUSH_CONST 1; END");
  EXPECT_EQ(FormCode(nested_progn(in, int(MAX_TRANSLATE_DEPTH) + 1)), "error: stack-overflow");
  // The count must return to 0 after the error as well, or later translations would begin with
  // less depth to use.
  EXPECT_EQ(in->compiler->translate_depth, 0u);
}

// ---- nested compilation ---------------------------------------------------------------------

// A compilation that starts while another one is under way (a macro whose expander calls
// eval) must hand every field back as it found it.
TEST_F(TranslateTest, NestedCompilationRestoresEveryStateField) {
  // Plays the part of an outer compilation by filling the state by hand: a scope with a, a
  // function scope, a block and a tagbody are opened, and the remaining fields get values that a
  // fresh translation would not leave there. Two compilations then run inside it, and the fields
  // are compared with a copy made before.
  CompilerState* s = in->compiler;
  Value form = Read("(a b)");
  Value scope, fscope, entry;
  ASSERT_EQ(scope_of_one(in, car(form), &scope), 0);
  ASSERT_EQ(scope_push(in, scope), 0);
  ASSERT_EQ(function_scope_create(in, &fscope), 0);
  ASSERT_EQ(function_scope_push(in, fscope), 0);
  ASSERT_EQ(block_push(in, car(form), &entry), 0);
  ASSERT_EQ(tagbody_push(in, form), 0);
  s->lambda_base = scope;
  s->quasiquote_level = 2;
  s->self_name = car(cdr(form));
  s->self_parameters = scope;
  s->method_kind = 0;
  s->current_form = form;
  // A copy of the struct, not a reference, so changes made by the nested compilations cannot reach
  // it.
  const CompilerState before = *s;

  // The lambda captures z, which makes the nested compilation use scopes and the lambda boundary
  // itself. The level 2 of the outer state must not affect it either.
  EXPECT_EQ(Code("(let ((z 1)) (lambda () z))"),
            "PUSH_CONST 1; ENTER_SCOPE {z}!; LAMBDA <fn {} [LEXICAL_REF z; END]>; EXIT_SCOPE {z}!; END");
  // The failing path has to restore the state too, so it runs before the comparisons.
  EXPECT_EQ(Code("(if)"), "error: violation : syntax-error");

  // Compared by identity: an equal but newly built chain would not be the one that the outer
  // compilation goes on using.
  EXPECT_TRUE(value_same(s->scopes, before.scopes));
  EXPECT_TRUE(value_same(s->function_scopes, before.function_scopes));
  EXPECT_TRUE(value_same(s->blocks, before.blocks));
  EXPECT_TRUE(value_same(s->tagbodies, before.tagbodies));
  EXPECT_TRUE(value_same(s->lambda_base, before.lambda_base));
  EXPECT_EQ(s->quasiquote_level, 2);
  EXPECT_TRUE(value_same(s->self_name, before.self_name));
  EXPECT_TRUE(value_same(s->self_parameters, before.self_parameters));
  EXPECT_EQ(s->method_kind, 0);
  EXPECT_TRUE(value_same(s->current_form, before.current_form));
  // The outer translation still sees its variable as lexical.
  Value code;
  ASSERT_EQ(codelist_create(in, &code), 0);
  ASSERT_EQ(stack_push(in, code), 0);
  // Calls translate_form directly, since a top-level translation would start from a state of its
  // own and see a as global. No END is added at this level, so the expected text is the bare
  // instruction.
  ASSERT_EQ(translate_form(in, car(form), code, false), 0);
  EXPECT_EQ(print_instructions(codelist_first_cell(code)), "LEXICAL_REF a");
}

}  // namespace
}  // namespace vorn
