// deflink: the checks of the form, the records it builds, and the loader.
#include "ffi/library.h"

#include <dlfcn.h>

#include <string>

#include "ffi/ffi_test_support.h"
#include "types/string.h"

namespace vorn {
namespace {

// Runs deflink forms given as text and checks what they leave behind: the pending condition of a
// refused form, or the LibraryFunction record bound to the name. Each form has the path of the
// test library put in, is read onto the Lisp stack, executed from its slot and dropped again.
// Conditions stay pending after a refusal, so tests that try several forms clear them in between.
// The last test leaves the interpreter out and calls the loader functions directly.
const std::string kLibrary = VORN_FFI_TEST_LIBRARY;

// Replaces every LIB in the text by the quoted path of the test library.
std::string with_library(std::string text) {
  // The search starts from the beginning after each replacement, so the library path must not
  // contain LIB in capitals, or the inserted text would be found again. Matching is
  // case-sensitive: testlib_zero and a bare lib stay as written.
  for (size_t at; (at = text.find("LIB")) != std::string::npos;) text.replace(at, 3, "\"" + kLibrary + "\"");
  return text;
}

class DeflinkTest : public FfiTest {
 protected:
  // Executes the form; 0 or -1 with the error pending.
  int deflink(const std::string& text, Value* out = nullptr) {
    std::string form = with_library(text);
    // The stack slot keeps the form reachable while it is executed. The slot is released on
    // success and failure alike.
    uint32_t d = push_read(form.c_str());
    Value result;
    int status = execute_deflink(in, at(d), &result);
    // On failure the caller's variable keeps its old value, since no result was produced.
    if (status == 0 && out) *out = result;
    stack_set_depth(in, d - 1);
    return status;
  }
  // Reads the function binding in the current package. The value comes back without a root of its
  // own, so a test that goes on to replace the binding pushes it on the stack first.
  Value function_of(const char* name) {
    Symbol* s;
    EXPECT_EQ(intern_symbol_text(in, name, false, &s), 0);
    Value v = UNBOUND_VALUE;
    EXPECT_EQ(lookup_in_current_package(in, symbol_value(s), NS_FUNCTION, &v), 0) << pending_error();
    return v;
  }
};

struct BadForm {
  const char* form;
  ErrorCode error;
};

TEST_F(DeflinkTest, MalformedFormsAreRefused) {
  // The error depends on where the bad element stands, not only on what it is. The number 1 is a
  // domain error as the name in ((1 <integer>)) but a syntax error as a bare parameter in (1). The
  // lower-case lib is not replaced, so a symbol stands where the library string belongs. The last
  // form ends in the digit 0, a procedure the library does not have, and so passes every check of
  // the form and fails only at linking.
  const BadForm cases[] = {
      {"(deflink)", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink 1 () LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink a:b () LIB \"testlib_zero\")", ERR_PACKAGE_QUALIFIER},
      {"(deflink f :exported () LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f :public)", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f)", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f 5 LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f ((1 <integer>)) LIB \"testlib_zero\")", ERR_DOMAIN_ERROR},
      {"(deflink f ((a:x <integer>)) LIB \"testlib_zero\")", ERR_PACKAGE_QUALIFIER},
      {"(deflink f ((x 2)) LIB \"testlib_zero\")", ERR_DOMAIN_ERROR},
      {"(deflink f ((x)) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f ((x <integer> y)) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f ((x . <integer>)) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f (:rest) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f (:rest a b) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f (:rest 3) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f (:rest a:b) LIB \"testlib_zero\")", ERR_PACKAGE_QUALIFIER},
      {"(deflink f (a:b) LIB \"testlib_zero\")", ERR_PACKAGE_QUALIFIER},
      {"(deflink f (a . b) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f (1) LIB \"testlib_zero\")", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f ())", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f () lib \"testlib_zero\")", ERR_DOMAIN_ERROR},
      {"(deflink f () LIB)", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f () LIB testlib_zero)", ERR_DOMAIN_ERROR},
      {"(deflink f () LIB \"testlib_zero\" :other)", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink f () LIB \"testlib_zero\" :void 1)", ERR_VIOLATION_SYNTAX_ERROR},
      {"(deflink car () LIB \"testlib_zero\")", ERR_IMMUTABLE_BINDING},
      {"(deflink f () \"no-such-library-anywhere.so\" \"testlib_zero\")", ERR_CANNOT_OPEN_LIBRARY},
      {"(deflink f () LIB \"testlib_zer0\")", ERR_CANNOT_LINK_FOREIGN_PROCEDURE},
  };
  for (const BadForm& c : cases) {
    // Without this, a form that wrongly succeeded would still show the condition of the form
    // before it.
    exit_clear(in);
    EXPECT_EQ(deflink(c.form), -1) << c.form;
    EXPECT_EQ(pending_error(), error_name(c.error)) << c.form;
  }
}

TEST_F(DeflinkTest, DomainErrorsNameTheOffendingElement) {
  EXPECT_EQ(deflink("(deflink f ((x 2)) LIB \"testlib_zero\")"), -1);
  // slot_a holds the class that was expected and slot_b the object found instead: <symbol> and 2
  // here, <string> and 7 for the library name below.
  Condition* c = record_of<Condition>(exit_get(in));
  EXPECT_TRUE(value_same(c->slot_a, make_built_in_class(CLASS_SYMBOL)));
  EXPECT_TRUE(value_same(c->slot_b, make_integer(2)));
  exit_clear(in);
  EXPECT_EQ(deflink("(deflink f () 7 \"testlib_zero\")"), -1);
  // Fetched again because the second refusal made a new condition; the earlier pointer belongs to
  // the one already cleared.
  c = record_of<Condition>(exit_get(in));
  EXPECT_TRUE(value_same(c->slot_a, make_built_in_class(CLASS_STRING)));
  EXPECT_TRUE(value_same(c->slot_b, make_integer(7)));
}

// The call routines stop at 20 parameters; a longer list is refused when the form is
// executed, before any library is loaded, with "violation : lambda-list".
TEST_F(DeflinkTest, MoreThanTwentyParametersAreRefused) {
  std::string params;
  // Builds " p0 p1 ... p19", exactly the limit. Adding p20 makes 21.
  for (int k = 0; k < 20; ++k) params += " p" + std::to_string(k);
  EXPECT_EQ(deflink("(deflink f20 (" + params + ") LIB \"testlib_twenty\")"), 0) << pending_error();
  EXPECT_EQ(deflink("(deflink f21 (" + params + " p20) LIB \"testlib_twenty\")"), -1);
  EXPECT_EQ(pending_error(), "violation : lambda-list");
  exit_clear(in);
  // A rest parameter takes up a place like any other, so 20 named ones and :rest more come to 21
  // and are refused too.
  EXPECT_EQ(deflink("(deflink f21 (" + params + " :rest more) LIB \"testlib_twenty\")"), -1);
  EXPECT_EQ(pending_error(), "violation : lambda-list");
}

TEST_F(DeflinkTest, RecordsTheWrittenParameterList) {
  Value name;
  ASSERT_EQ(deflink("(deflink f :public (a (b <integer>) :rest r) LIB \"testlib_five\")", &name), 0)
      << pending_error();
  ASSERT_EQ(name.tag, TAG_SYMBOL);
  Value fn = function_of("f");
  ASSERT_EQ(fn.tag, TAG_LIBRARY_FUNCTION);
  // Roots the record, as f points into it through all the checks that follow.
  ASSERT_EQ(stack_push(in, fn), 0);
  LibraryFunction* f = record_of<LibraryFunction>(fn);
  // The rest parameter is included in the count: a, b and r. The :rest marker is not.
  EXPECT_EQ(library_function_parameter_count(f), 3u);
  EXPECT_TRUE(library_function_has_rest(f));
  EXPECT_FALSE(library_function_is_void(f));
  // The record has a fixed size; the parameters hang off it as lists and do not enlarge it.
  EXPECT_EQ(f->size_words, heap_request_words(sizeof(LibraryFunction)));
  EXPECT_STREQ(string_bytes(f->procedure_name), "testlib_five");
  ASSERT_NE(f->library, nullptr);
  EXPECT_STREQ(string_bytes(f->library->name), kLibrary.c_str());
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so a non-null
  // result shows that deflink loaded it. The handle adds to the library's reference count, which
  // dlclose below gives back.
  void* handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(f->entry.get(), dlsym(handle, "testlib_five"));
  dlclose(handle);
  // The parameters exactly as written; the classes counted: (3 <object> <integer> <list>).
  EXPECT_EQ(list_length(cons_value(f->parameters)), 4u);
  Value classes = cons_value(f->classes);
  EXPECT_TRUE(value_same(car(classes), make_integer(3)));
  Value list = cdr(classes);
  // A parameter written without a class is recorded as <object>, and the rest parameter as <list>,
  // since its arguments arrive as one.
  EXPECT_TRUE(value_same(car(list), make_built_in_class(CLASS_OBJECT)));
  EXPECT_EQ(car(cdr(list)).tag, TAG_SYMBOL);  // resolved at every call
  EXPECT_TRUE(value_same(car(cdr(cdr(list))), make_built_in_class(CLASS_LIST)));
  // :public sets the function binding's public flag.
  BindList* resolution;
  ASSERT_EQ(resolve_symbol(in, current_package_get(in), record_of<Symbol>(name), &resolution), 0);
  // The flag is kept per namespace, so it is asked for the function binding in particular.
  EXPECT_TRUE(bind_is_public(record_of<Bind>(cons_car(resolution->resolution)), NS_FUNCTION));
}

TEST_F(DeflinkTest, EmptyParameterListAndVoid) {
  ASSERT_EQ(deflink("(deflink g () LIB \"testlib_zero\" :void)"), 0) << pending_error();
  LibraryFunction* f = record_of<LibraryFunction>(function_of("g"));
  EXPECT_EQ(library_function_parameter_count(f), 0u);
  EXPECT_TRUE(library_function_is_void(f));
  // An empty parameter list is stored as a null pointer rather than a cell. The class list still
  // exists, because it begins with the count: (0).
  EXPECT_EQ(f->parameters, nullptr);
  EXPECT_TRUE(value_same(cons_car(f->classes), make_integer(0)));
}

TEST_F(DeflinkTest, EveryDeflinkLoadsItsOwnLibraryObject) {
  ASSERT_EQ(deflink("(deflink h () LIB \"testlib_zero\")"), 0);
  Value first = function_of("h");
  // The second deflink replaces the binding of h, after which only this slot keeps the first
  // record alive for the comparison.
  ASSERT_EQ(stack_push(in, first), 0);
  ASSERT_EQ(deflink("(deflink h () LIB \"testlib_null\")"), 0);
  Value second = function_of("h");
  EXPECT_FALSE(value_same(first, second));
  // Both forms name the same file, yet each procedure refers to a library object of its own.
  EXPECT_NE(record_of<LibraryFunction>(first)->library, record_of<LibraryFunction>(second)->library);
}

// A DllObject whose load failed holds a null handle, and reclaiming it must not hand that
// to dlclose (which crashes on it).
TEST_F(DeflinkTest, FailedLoadIsReclaimedWithoutReleasingAHandle) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(deflink("(deflink f () \"no-such-library-anywhere.so\" \"testlib_zero\")"), -1);
    exit_clear(in);
  }
  // Empties the stack so that nothing there keeps remains of the failed loads reachable during the
  // collections.
  stack_set_depth(in, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(gc_collect(in->vm, in), 0);
  Value junk;
  // No value is checked at the end: the test passes if the collections and these allocations
  // complete without a crash.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(make_cons(in, NIL_VALUE, NIL_VALUE, &junk), 0);
}

TEST(LibraryLoader, PassesTheNameUnchangedAndIgnoresANullHandle) {
  void* handle = library_open(kLibrary.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(library_symbol(handle, "testlib_zero"), nullptr);
  // Symbol names are matched exactly, so the upper-case spelling finds nothing.
  EXPECT_EQ(library_symbol(handle, "TESTLIB_ZERO"), nullptr);
  // A null handle gives a null symbol here instead of reaching dlsym, which on some platforms
  // takes null as a request to search the whole program.
  EXPECT_EQ(library_symbol(nullptr, "testlib_zero"), nullptr);
  library_close(handle);
  library_close(nullptr);
  EXPECT_EQ(library_open("libvorn_ffi_test"), nullptr);  // no suffix is ever added
}

}  // namespace
}  // namespace vorn
