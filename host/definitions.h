// The executors of the top-level definition forms (defglobal, defconstant, defdynamic,
// defun, defmacro, progn, load, in-package and, through their owners, defclass,
// defgeneric, defmethod, defpackage, deflink).
#pragma once

#include "core/value.h"

namespace vorn {

struct Interp;

// Executor numbers: row 173 + d of the primitive table.
enum ExecutorNumber : int {
  EXECUTOR_PROGN_ROW = 0,
  EXECUTOR_DEFCLASS = 1,
  EXECUTOR_DEFCONSTANT = 2,
  EXECUTOR_DEFDYNAMIC = 3,
  EXECUTOR_DEFGENERIC = 4,
  EXECUTOR_DEFGLOBAL = 5,
  EXECUTOR_DEFMACRO = 6,
  EXECUTOR_DEFMETHOD = 7,
  EXECUTOR_DEFUN = 8,
  EXECUTOR_DEFPACKAGE = 9,
  EXECUTOR_DEFLINK = 10,
  EXECUTOR_IN_PACKAGE = 11,
  EXECUTOR_LOAD = 12,
  EXECUTOR_PROGN = 13,
};

// The executor number d of a top-level form whose operator is op and whose operator's
// function binding is function, or -1 when it has none.
int executor_for(Value op, Value function);
// Runs executor d (0 to 13) on the whole form.
[[nodiscard]] int run_executor(Interp* in, int d, Value form, Value* out);

}  // namespace vorn
