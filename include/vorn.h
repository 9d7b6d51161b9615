/* vorn.h: the whole public interface of libvorn, an ISLISP interpreter.
 *
 * Plain C for hosts and for native libraries whose procedures Lisp code links with
 * deflink. A host fills a VniInitArgs, calls create_vni, then runs the interactive
 * loop or a file in the context it got, and finally calls the destroy_vm operation.
 *
 * Threads: one VniEnv belongs to one context and is used only by the thread running
 * it. Other host threads obtain their own VniEnv with attach_context and return it
 * with detach_context (never two attach/detach calls at once on one interpreter).
 * One interpreter exists per process at a time: a second create_vni fails until the
 * first is destroyed.
 *
 * Errors never cross this interface as anything but results: a failing table
 * function leaves the condition pending (see exception_occurred) and returns 0 or
 * null; while one is pending the guarded functions do nothing and return 0 or null.
 *
 * One header for both targets the library is built for, i386 and x86-64: handles and
 * references (VniRef) are pointers, so pointer-sized on each; the calling-convention
 * markers below matter on i386 only. A native procedure linked with deflink is called
 * with the C calling convention of the target (cdecl on i386, System V on x86-64): the
 * env first, then per declared class an int32_t (<integer>), a float (<float>), a const
 * char* (<string>), a void* (<foreign-object> or a foreign class) or a VniRef (any other
 * class); it returns a VniRef. */
#ifndef VORN_H
#define VORN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calling-convention markers matter on i386 only; x86-64 has one convention, and
 * both expand to nothing there. */
#if defined(__GNUC__) && defined(__i386__)
#define VNI_STDCALL __attribute__((stdcall))
#define VNI_CDECL __attribute__((cdecl))
#define VNI_EXPORT __attribute__((visibility("default")))
#elif defined(__GNUC__)
#define VNI_STDCALL
#define VNI_CDECL
#define VNI_EXPORT __attribute__((visibility("default")))
#else
#define VNI_STDCALL
#define VNI_CDECL
#define VNI_EXPORT
#endif

typedef struct VornVm VornVm;
typedef struct VniEnv VniEnv;

/* A reference: what native code holds instead of a Lisp value. Local references live
 * until the native procedure that made them returns (or until deleted); references made
 * by a host thread outside any native call live until deleted. Null stands for none. */
typedef struct VniReferenceBox* VniRef;

/* Called with the collecting context's env when a foreign object is reclaimed; must
 * not call back into Lisp or allocate Lisp objects. */
typedef void(VNI_CDECL* VniDestructor)(VniEnv* env, void* pointer);

/* ---- creating an interpreter ------------------------------------------------------ */

typedef struct VniInitArgs {
  int32_t argument_count;     /* entries of argument_vector; 0 gives an empty list */
  char** argument_vector;     /* become (get-argument); copied during create_vni */
  char** environment_block;   /* null-terminated; become (get-environment) */
  int32_t initial_stack_size; /* value-stack capacity of every context, in values */
  int32_t max_stack_size;     /* value-stack limit of every context, in values; the stack
                                 doubles as it grows, up to this */
} VniInitArgs;

/* The default max_stack_size: 64M values (512 MB, taken only as far as a recursion goes
 * deep), so that a deep recursion on the vorn program's 1 GiB thread stack first meets
 * the end of that stack. */
#define VORN_DEFAULT_MAX_STACK_SIZE (64 * 1024 * 1024)

/* Stores 0, null, null, 8192, VORN_DEFAULT_MAX_STACK_SIZE. Returns 0, or -1 for a null args. */
VNI_EXPORT int VNI_CDECL set_default_vni_init_args(VniInitArgs* args);

/* Builds an interpreter and its main context. Returns 0 and fills both handles, or -1
 * (nothing is left behind, the handles are not written): when vm or env is null, when
 * the process already has an interpreter (which stays as it was), or when the build
 * fails. A null args means the defaults. The argument and environment strings are
 * copied. */
VNI_EXPORT int VNI_CDECL create_vni(VornVm** vm, VniEnv** env, VniInitArgs* args);

/* Runs the read-eval-print loop on the process's standard input and output in the
 * context of env until the input ends (result 0) or a report cannot be written
 * (nonzero). A null env gives -1. */
VNI_EXPORT int VNI_STDCALL vorn_interpreter_top_loop(VniEnv* env);

/* A source of input lines for vorn_interpreter_line_loop: shows prompt, returns one line
 * without its line feed, allocated with malloc (vorn frees it), or null at the end. A
 * null while an interrupt (SIGINT) is pending stands for a line given up: the loop
 * drops what was typed of the form, reports "; user-interrupt" and prompts again. */
typedef char*(VNI_CDECL* VornLineReader)(void* data, const char* prompt);

/* The interactive loop for a terminal with line editing: as vorn_interpreter_top_loop,
 * but the input comes line by line from reader, which also shows the prompt. A form may
 * span lines (the reader is asked again with an empty prompt). Returns 0 at the end,
 * -1 for a null env or reader. */
VNI_EXPORT int VNI_STDCALL vorn_interpreter_line_loop(VniEnv* env, VornLineReader reader, void* data);

/* Reads and evaluates the forms of the file, printing nothing. Returns 0 when the end
 * of the file was reached, nonzero when the file could not be opened (a directory
 * cannot: cannot-open-file with the system's reason) or a form failed; the condition
 * then stays pending in the context (exception_occurred). A null env or path gives -1
 * with nothing pending. */
VNI_EXPORT int VNI_STDCALL vorn_interpreter_file(VniEnv* env, const char* path);

/* Writes the pending condition's printed form and a newline on the interpreter's error
 * output, after "PREFIX:LINE: " when prefix is not null (LINE: where the failing form of
 * the last vorn_interpreter_file run started, when known). The condition stays pending.
 * Returns 0, or -1 when env is null, nothing is pending or the report could not be
 * written. */
VNI_EXPORT int VNI_CDECL vorn_print_pending(VniEnv* env, const char* prefix);

/* Error reports for people, as the vorn program prints them: the message in words
 * ("error: car: 5 is not a <cons>"), the function it happened in, and the backtrace of
 * the Lisp calls active when the error was signalled, innermost first, each line cut
 * to the width given (or 100 columns), at most 20 lines. */

/* With readable nonzero, the interactive loops of env's context print these reports
 * instead of the condition's printed form; width is the column count for backtrace
 * lines (0: 100). Returns 0, or -1 for a null env or when memory is lacking. */
VNI_EXPORT int VNI_CDECL vorn_set_error_reports(VniEnv* env, int readable, int width);

/* Writes the report of the pending condition into buffer (at most size bytes, always
 * terminated when size is positive), after "PREFIX:LINE: " as vorn_print_pending does.
 * Returns the length of the whole report (which may exceed size - 1, as snprintf), 0
 * when nothing is pending, -1 for a null env. The condition stays pending. */
VNI_EXPORT int VNI_CDECL vorn_error_report(VniEnv* env, const char* prefix, char* buffer, int size);

/* The same report written on the interpreter's error output. Returns 0, or -1 when env
 * is null, nothing is pending or the report could not be written. */
VNI_EXPORT int VNI_CDECL vorn_print_error_report(VniEnv* env, const char* prefix);

/* Waits until the descriptor has something to read (data, its end or an error) or an
 * interrupt (SIGINT) is pending: 0 for the descriptor, 1 for the interrupt, which stays
 * pending. For line readers that must give up a line at Ctrl-C. */
VNI_EXPORT int VNI_CDECL vorn_wait_input(int fd);

/* For name completion: the names visible in the context's current package that start
 * with prefix (ASCII case ignored), sorted, as a null-terminated malloc'd array of
 * malloc'd strings (the caller frees both), or null when memory is lacking. */
VNI_EXPORT char** VNI_CDECL vorn_visible_names(VniEnv* env, const char* prefix);

/* Flushes the process's standard output and error output and reports on standard
 * error, after "PREFIX: ", a write to standard output that failed at any time (once,
 * with the system's reason). Returns status when every write succeeded, else 1 when
 * status is 0, else status: the exit status for a host that is about to end. */
VNI_EXPORT int VNI_CDECL vorn_finish_output(const char* prefix, int status);

/* ---- the VM handle ------------------------------------------------------------------- */

typedef struct VornVmOperations {
  /* Destroys the interpreter: its contexts, heaps and tables. Returns 0. */
  int(VNI_STDCALL* destroy_vm)(VornVm* vm);
  /* A new context for the calling thread, or null when memory is lacking. */
  VniEnv*(VNI_STDCALL* attach_context)(VornVm* vm);
  /* Gives a context back, after any collection in progress has finished. Detaching
   * the main context does nothing. */
  void(VNI_STDCALL* detach_context)(VornVm* vm, VniEnv* env);
} VornVmOperations;

struct VornVm {
  const VornVmOperations* operations;
  void* globals; /* the interpreter's own record; opaque */
};

/* ---- the native-interface table --------------------------------------------------------
 * Every function takes the env first and is stdcall, except call_function (cdecl,
 * variadic). "Guarded" functions do nothing and return 0/null while an exception is
 * pending. Names are read like Lisp source: case-folded, may be package-qualified
 * (a:b) or keywords (:k); a name text must be one symbol and nothing more, else a
 * domain-error naming the text is left pending. A native procedure must return a live
 * reference (or null): a stale one makes its call signal an error naming it. */
typedef struct VniFunctions {
  /* 0 */ int32_t(VNI_STDCALL* get_version)(VniEnv* env); /* 0x00010001 */
  /* 1 */ VornVm*(VNI_STDCALL* get_vm)(VniEnv* env);
  /* 2: null when none is pending, else a local reference to the pending condition */
  /* 2 */ VniRef(VNI_STDCALL* exception_occurred)(VniEnv* env);
  /* 3 */ void(VNI_STDCALL* exception_clear)(VniEnv* env);
  /* 4 */ VniRef(VNI_STDCALL* new_global_ref)(VniEnv* env, VniRef ref);
  /* 5 */ void(VNI_STDCALL* delete_global_ref)(VniEnv* env, VniRef ref);
  /* 6 */ void(VNI_STDCALL* delete_local_ref)(VniEnv* env, VniRef ref);
  /* 7 */ VniRef(VNI_STDCALL* get_variable)(VniEnv* env, const char* name);              /* guarded */
  /* 8: a constant (t, nil, a keyword, *pi*, a defconstant name) is immutable-binding */
  /* 8 */ void(VNI_STDCALL* set_variable)(VniEnv* env, const char* name, VniRef value);  /* guarded */
  /* 9 */ VniRef(VNI_STDCALL* get_function)(VniEnv* env, const char* name);              /* guarded */
  /* 10 */ VniRef(VNI_STDCALL* get_dynamic)(VniEnv* env, const char* name);              /* guarded */
  /* 11 */ void(VNI_STDCALL* set_dynamic)(VniEnv* env, const char* name, VniRef value);  /* guarded */
  /* 12 */ VniRef(VNI_STDCALL* get_class)(VniEnv* env, const char* name);                /* guarded */
  /* 13 */ VniRef(VNI_STDCALL* new_integer)(VniEnv* env, int32_t value);                 /* guarded */
  /* 14 */ int32_t(VNI_STDCALL* get_integer)(VniEnv* env, VniRef ref);                   /* guarded */
  /* 15 */ VniRef(VNI_STDCALL* new_float)(VniEnv* env, float value);                     /* guarded */
  /* 16 */ float(VNI_STDCALL* get_float)(VniEnv* env, VniRef ref);                       /* guarded */
  /* 17: code 0..255; any other code raises domain-error and gives null */
  /* 17 */ VniRef(VNI_STDCALL* new_character)(VniEnv* env, int32_t code);                /* guarded */
  /* 18 */ int32_t(VNI_STDCALL* get_character)(VniEnv* env, VniRef ref);                 /* guarded */
  /* 19 */ VniRef(VNI_STDCALL* new_string)(VniEnv* env, const char* text);               /* guarded */
  /* 20: valid while the string is referenced */
  /* 20 */ const char*(VNI_STDCALL* get_string_chars)(VniEnv* env, VniRef ref);          /* guarded */
  /* 21 */ VniRef(VNI_STDCALL* new_symbol)(VniEnv* env, const char* text);               /* guarded */
  /* 22: the printed name, interned; a local reference keeps it, so the text stays valid
   * until the current local reference frame is popped (the procedure returns) */
  /* 22 */ const char*(VNI_STDCALL* get_symbol_name)(VniEnv* env, VniRef ref);           /* guarded */
  /* 23 */ VniRef(VNI_STDCALL* new_foreign_object)(VniEnv* env, void* pointer, VniDestructor destructor);
  /* 24 */ void*(VNI_STDCALL* get_foreign_pointer)(VniEnv* env, VniRef ref);             /* guarded */
  /* 25: arguments are references; for a callee with a rest parameter (or variable
   * arity) they end with a null pointer (NULL or (VniRef)0: a bare 0 is an int, which a
   * variadic call on x86-64 does not widen), otherwise exactly the callee's count are
   * taken */
  /* 25 */ VniRef(VNI_CDECL* call_function)(VniEnv* env, VniRef function, ...);          /* guarded */
  /* 26 */ VniRef(VNI_STDCALL* apply_function)(VniEnv* env, VniRef function, VniRef list); /* guarded */
  /* 27 */ void(VNI_STDCALL* throw_to)(VniEnv* env, VniRef tag, VniRef value);           /* guarded */
  /* 28 */ VniRef(VNI_STDCALL* is_instance_of)(VniEnv* env, const char* class_name, VniRef ref); /* guarded */
  /* 29 */ VniRef(VNI_STDCALL* convert_to)(VniEnv* env, VniRef ref, const char* class_name); /* guarded */
  /* 30 */ int32_t(VNI_STDCALL* load_file)(VniEnv* env, const char* path);               /* guarded */
  /* 31 */ VniRef(VNI_STDCALL* eval_ref)(VniEnv* env, VniRef form);                      /* guarded */
  /* 32: null makes the root package current. Names given to the table are looked up in
   * the current package, so a switch made inside a native procedure affects its later
   * calls; it lasts until the procedure returns when it was linked without :void, and
   * until the Lisp function that called it returns when it was linked with :void */
  /* 32 */ void(VNI_STDCALL* in_package)(VniEnv* env, const char* name);                 /* guarded */
  /* 33 */ VniRef(VNI_STDCALL* eval_string)(VniEnv* env, const char* text, int32_t length); /* guarded */
  /* 34 */ VniRef(VNI_STDCALL* new_foreign_object_of_class)(VniEnv* env, void* pointer,
                                                           VniDestructor destructor,
                                                           const char* class_name); /* guarded */
} VniFunctions;

struct VniEnv {
  const VniFunctions* functions;
  void* context; /* the context's own record; opaque */
};

#ifdef __cplusplus
}
#endif

#endif /* VORN_H */
