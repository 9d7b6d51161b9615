// The string and symbol intern tables. Relies on the collector's mark test, so that a
// sweep never unlinks an entry that a lookup has just made live again.
#include "types/intern.h"

#include "core/heap.h"
#include "core/interp.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

namespace {
bool live(const VmGlobals* vm, const void* block) {
  return (*static_cast<const BlockHeader*>(block) & HDR_MARK) == live_mark_bit(vm);
}
}  // namespace

bool intern_forget_string(Interp* in, StringObject* s) {
  VmGlobals* vm = in->vm;
  if (!(s->header & STRING_INTERNED)) return true;
  SpinGuard guard(vm->string_lock, in);
  if (live(vm, s)) return false;
  StringObject** link = &vm->string_table[name_bucket(string_bytes(s), vm->string_table_size)];
  for (; *link; link = &(*link)->chain) {
    if (*link == s) {
      *link = s->chain;
      s->chain = nullptr;
      break;
    }
  }
  return true;
}

bool intern_forget_symbol(Interp* in, Symbol* s) {
  VmGlobals* vm = in->vm;
  SpinGuard guard(vm->symbol_lock, in);
  if (live(vm, s)) return false;
  if (s->bucket >= vm->symbol_table_size) return true;
  for (Symbol** link = &vm->symbol_table[s->bucket]; *link; link = &(*link)->next) {
    if (*link == s) {
      *link = s->next;
      s->next = nullptr;
      break;
    }
  }
  return true;
}

}  // namespace vorn
