#!/usr/bin/env bash
# Runs one Lisp-level test through vorn and compares what it printed.
# usage: run_lisp_test.sh VORN TEST.lsp   (runs the file: vorn TEST.lsp)
#        run_lisp_test.sh VORN TEST.in    (a transcript: vorn < TEST.in)
# Beside the test: TEST.out is the expected standard output; TEST.err, when present,
# the expected standard error; TEST.status, when present, the expected exit status
# (0 otherwise); TEST.options, when present, vorn's options for the run (such as
# --raw-errors). The test runs in a fresh temporary directory, which it may use.
set -u
vorn=$1 src=$2
base=${src%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
cp "$src" .
export VORN_TEST_SOURCE_DIR=$(dirname "$src")
options=()
[ -f "$base.options" ] && read -r -a options < "$base.options"
if [[ $src == *.in ]]; then
  timeout 300 "$vorn" "${options[@]}" < "$src" > out.txt 2> err.txt
else
  timeout 300 "$vorn" "${options[@]}" "$(basename "$src")" > out.txt 2> err.txt
fi
status=$?
fail=0
want_status=0
[ -f "$base.status" ] && want_status=$(cat "$base.status")
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, expected $want_status"; fail=1
fi
# How many frames a stack overflow's backtrace leaves out depends on the machine stack
# (the build, the sanitizers), so that count is not compared when it is in the thousands.
depth_free() { sed -E 's/^(  \.\.\. )[0-9]{4,} more$/\1N more/' "$1"; }
if ! diff -u <(depth_free "$base.out") <(depth_free out.txt); then fail=1; fi
if [ -f "$base.err" ] && ! diff -u <(depth_free "$base.err") <(depth_free err.txt); then fail=1; fi
if [ $fail != 0 ] && [ -s err.txt ]; then echo "--- stderr:"; head -c 4000 err.txt; fi
exit $fail
