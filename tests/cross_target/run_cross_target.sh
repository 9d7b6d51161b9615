#!/usr/bin/env bash
# Runs every Lisp-level test and transcript through the vorn of two targets and compares
# their standard output, standard error and exit status (compare_outputs.pl: byte for
# byte, single floats within one unit in the last place). The two builds' directories
# hold vorn and the FFI test libraries of their target.
# usage: run_cross_target.sh BUILD_DIR_A BUILD_DIR_B SOURCE_DIR
set -u
build_a=$1 build_b=$2 src=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run BUILD TEST OUT: one run as tests/run_lisp_test.sh makes it, into OUT.{out,err,status}.
run() {
  local build=$1 test=$2 out=$3 base=${2%.*}
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  cp "$test" "$dir/"
  local options=()
  [ -f "$base.options" ] && read -r -a options < "$base.options"
  (
    cd "$dir" || exit 2
    export VORN_TEST_SOURCE_DIR=$(dirname "$test") LD_LIBRARY_PATH=$build
    if [[ $test == *.in ]]; then
      timeout 300 "$build/vorn" "${options[@]}" < "$test"
    else
      timeout 300 "$build/vorn" "${options[@]}" "$(basename "$test")"
    fi > "$out.out" 2> "$out.err"
    echo $? > "$out.status"
  )
  # The depth a stack overflow's backtrace leaves out depends on the machine stack.
  sed -i -E 's/^(  \.\.\. )[0-9]{4,} more$/\1N more/' "$out.out" "$out.err"
}

failures=0 count=0
for test in "$src"/tests/lisp/*.lsp "$src"/tests/repl/*.in; do
  name=$(basename "$test")
  run "$build_a" "$test" "$work/a"
  run "$build_b" "$test" "$work/b"
  count=$((count + 1))
  for part in status out err; do
    if ! report=$(perl "$here/compare_outputs.pl" "$work/a.$part" "$work/b.$part"); then
      echo "$name: the targets' ${part} differ: $report"
      failures=$((failures + 1))
      break
    fi
  done
done
echo "cross-target: $count tests, $failures differ"
[ $failures = 0 ]
