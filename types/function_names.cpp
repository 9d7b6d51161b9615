// The weak table of function names (see function_names.h): a hash map per VM under a
// mutex, swept by the collector after marking.
#include "types/function_names.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/heap.h"
#include "core/interp.h"
#include "types/string.h"
#include "types/symbol.h"

namespace vorn {

// Keeps three maps keyed by the raw address of a heap record, all guarded by the one mutex of
// their VM's table. The setters build that table on first use through table_of, while the getters
// answer with an "unknown" value when it does not exist. Between marking and sweeping the
// collector calls drop_dead_functions, which erases the entries of dead records, so a new record
// at a reused address does not inherit an old one's data.
struct FunctionNames {
  std::mutex lock;
  std::unordered_map<const void*, FunctionName> names;
  std::unordered_map<const void*, int32_t> lines;
  struct CodeLine {
    uint32_t start, end;
    CodeSite site;
  };
  std::unordered_map<const void*, std::vector<CodeLine>> code_lines;
};

namespace {

// Creation races only between contexts of one VM, so one process-wide mutex guards it.
std::mutex creation_lock;

FunctionNames* table_of(VmGlobals* vm, bool create) {
  if (vm->function_names || !create) return vm->function_names;
  std::lock_guard<std::mutex> guard(creation_lock);
  // Tested again under the lock, since another context may have made the table while this one
  // waited. A failed allocation leaves null, and the setters then record nothing.
  if (!vm->function_names) vm->function_names = new (std::nothrow) FunctionNames;
  return vm->function_names;
}

// Drops the entries of functions that the collection found dead. Runs with every other
// context stopped, before any sweeping.
void drop_dead_functions(Interp*, VmGlobals* vm) {
  FunctionNames* t = vm->function_names;
  if (!t) return;
  std::lock_guard<std::mutex> guard(t->lock);
  uint32_t live = live_mark_bit(vm);
  // Reads the header through the key itself, which works only because dead blocks are still
  // unswept here.
  auto is_live = [live](const void* block) {
    return (*static_cast<const BlockHeader*>(block) & HDR_MARK) == live;
  };
  for (auto it = t->names.begin(); it != t->names.end();) it = is_live(it->first) ? std::next(it) : t->names.erase(it);
  for (auto it = t->lines.begin(); it != t->lines.end();) it = is_live(it->first) ? std::next(it) : t->lines.erase(it);
  for (auto it = t->code_lines.begin(); it != t->code_lines.end();)
    it = is_live(it->first) ? std::next(it) : t->code_lines.erase(it);
}

// The comma expression registers the sweeper during static initialisation; the bool exists only to
// hold it.
[[maybe_unused]] const bool sweeper_registered = (register_weak_table_sweeper(drop_dead_functions), true);

}  // namespace

void function_name_set(Interp* in, const void* c, FunctionKind kind, const std::string& text) {
  FunctionNames* t = table_of(in->vm, true);
  if (!t || !c) return;
  std::lock_guard<std::mutex> guard(t->lock);
  FunctionName& entry = t->names[c];
  entry.kind = kind;
  entry.text = text;
}

void function_name_set_symbol(Interp* in, const void* c, FunctionKind kind, Value name) {
  std::string text;
  if (name.tag == TAG_SYMBOL) {
    Symbol* s = record_of<Symbol>(name);
    // A keyword with parts a and b gives ":a:b"; a null part adds no text but keeps its separator.
    if (symbol_is_keyword(s)) text += ':';
    for (uint32_t i = 0; i < s->component_count; ++i) {
      if (i > 0) text += ':';
      if (StringObject* part = symbol_component(s, i)) text.append(string_bytes(part), string_length(part));
    }
  }
  function_name_set(in, c, kind, text);
}

bool function_name_get(Interp* in, const void* c, FunctionName* out) {
  FunctionNames* t = table_of(in->vm, false);
  if (!t || !c) return false;
  std::lock_guard<std::mutex> guard(t->lock);
  auto it = t->names.find(c);
  if (it == t->names.end()) return false;
  *out = it->second;
  return true;
}

void source_line_set(Interp* in, const void* list, int32_t line) {
  FunctionNames* t = table_of(in->vm, true);
  if (!t || !list) return;
  std::lock_guard<std::mutex> guard(t->lock);
  t->lines[list] = line;
}

int32_t source_line_get(Interp* in, const void* list) {
  FunctionNames* t = table_of(in->vm, false);
  if (!t || !list) return 0;
  std::lock_guard<std::mutex> guard(t->lock);
  auto it = t->lines.find(list);
  return it == t->lines.end() ? 0 : it->second;
}

void code_line_add(Interp* in, const void* c, uint32_t start, uint32_t end, const CodeSite& site) {
  FunctionNames* t = table_of(in->vm, true);
  if (!t || !c) return;
  std::lock_guard<std::mutex> guard(t->lock);
  // Ranges accumulate without merging, so nested ones coexist and code_line_find chooses among
  // them.
  t->code_lines[c].push_back({start, end, site});
}

CodeSite code_line_find(Interp* in, const void* c, uint32_t offset) {
  CodeSite site;
  FunctionNames* t = table_of(in->vm, false);
  // No call can end at offset 0, so it gets the default site, as an unknown function does.
  if (!t || !c || offset == 0) return site;
  std::lock_guard<std::mutex> guard(t->lock);
  auto it = t->code_lines.find(c);
  if (it == t->code_lines.end()) return site;
  // The innermost range holding the call instruction (the byte before the return address).
  uint32_t best = UINT32_MAX;
  // With ranges [0,40) and [10,20), offset 20 lies in both (its call ends at byte 19) and the
  // width of 10 wins; offset 10 matches only the outer one. Equal widths keep the range added
  // first.
  for (const auto& r : it->second)
    if (r.start < offset && offset <= r.end && r.end - r.start < best) {
      best = r.end - r.start;
      site = r.site;
    }
  return site;
}

void function_names_destroy(VmGlobals* vm) {
  // Deleting null does nothing, so a VM that never recorded anything needs no test.
  delete vm->function_names;
  vm->function_names = nullptr;
}

}  // namespace vorn
