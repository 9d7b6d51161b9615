#!/usr/bin/env bash
# Checks that vorn_fuzz tells each kind of fault and shrinks the input that shows it:
# a stand-in interpreter crashes, hangs, reports a system-error or a sanitizer error
# when its program names a marker symbol, and behaves otherwise.
# usage: driver_test.sh VORN_FUZZ
set -u
fuzz=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/fake" <<'FAKE'
#!/usr/bin/env bash
if [ $# -gt 0 ]; then text=$(cat "$1"); else text=$(cat); fi
case $text in
  *fz-crash*) kill -SEGV $$ ;;
  *fz-hang*) exec sleep 30 ;;
  *fz-syserr*) echo '#i(<serious-condition> condition-name system-error)'; exit 1 ;;
  *fz-asan*) echo '==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1' >&2
             echo '    #0 0x1 in mark_children core/heap.cpp:10' >&2; exit 86 ;;
  *fz-status*) exit 5 ;;
  *fz-diverge*) [ "$(basename "$0")" = fakehost ] && echo else ;;
  *fz-args*) [ "$(basename "$0")" = fakehost ] && echo else ;;
  *fz-exhaust*) if [ "$(basename "$0")" = fakehost ]; then echo else; else echo ok; fi
                echo 'x: #i(<storage-exhausted> condition-name stack-overflow)' >&2; exit 1 ;;
esac
echo ok
FAKE
chmod +x "$work/fake"
cp "$work/fake" "$work/fakehost"
mkdir "$work/seeds"
for m in crash hang syserr asan status diverge exhaust; do
  printf '(list 1 2 3)\n(progn (quote a) (fz-%s) 4)\n(car (quote (5)))\n' "$m" > "$work/seeds/$m.lsp"
done
printf '(fz-args (get-argument) (get-argument) (get-argument) (get-argument))\n' > "$work/seeds/args.lsp"
fail=0
check() {  # check NAME PATTERN FILE
  if ! grep -q -- "$2" "$3"; then echo "FAIL: $1: no line matching $2"; fail=1; fi
}
run() {  # run OUT [options]: the driver over the seeds, 64 mutants, short time limits
  local out=$1; shift
  "$fuzz" --vorn "$work/fake" --host "$work/fakehost" --runs 64 --seconds 60 --timeout 1 --shrink-seconds 4 --jobs 2 \
    --out "$work/faults" "$@" "$work/seeds" > "$out" 2> "$out.err"
}

run "$work/all.txt"
[ $? = 1 ] || { echo "FAIL: faults found but exit status was not 1"; fail=1; }
check crash '^FAULT crash in file: killed by signal' "$work/all.txt"
check hang '^FAULT hang in loop\|^FAULT hang in file' "$work/all.txt"
check system-error '^FAULT system-error in' "$work/all.txt"
check sanitizer '^FAULT sanitizer report in file: .*heap-use-after-free.*mark_children' "$work/all.txt"
check status '^FAULT unexpected exit status in file: exit status 5' "$work/all.txt"
check output '^FAULT different output in file and eval_string: from byte 0: file wrote "ok\\n", eval_string "else' "$work/all.txt"
# Shrinking keeps only the form naming the marker: the other forms of the seed are gone
# (hangs are left out: each try takes the whole time limit).
if awk '/^FAULT/ { hang = /^FAULT hang/ } !hang' "$work/all.txt" | grep -A3 -- '--- minimal input:' |
    grep -q 'list 1 2 3\|car (quote'; then
  echo "FAIL: a minimal input kept forms the fault does not need"; fail=1
fi
# Stack exhaustion comes at different depths in the two hosts, and the hosts' arguments
# differ: no comparison then.
if grep -A1 '^FAULT different output' "$work/all.txt" | grep -q 'from .*exhaust.lsp'; then
  echo "FAIL: outputs compared although a run exhausted its stack"; fail=1
fi
if grep -A1 '^FAULT different output' "$work/all.txt" | grep -q 'from .*args.lsp'; then
  echo "FAIL: outputs compared although the program reads its arguments"; fail=1
fi
check reproduction 'or: vorn_fuzz ... --seed 1 --index' "$work/all.txt"
ls "$work/faults"/*.min.lsp > /dev/null 2>&1 || { echo "FAIL: no saved inputs"; fail=1; }

# The same mutant is printed again from its seed and index.
index=$(grep -o -- '--index [0-9]*' "$work/all.txt" | head -1 | cut -d' ' -f2)
"$fuzz" --vorn "$work/fake" --host "$work/fake" --index "$index" --print "$work/seeds" > "$work/a.lsp"
"$fuzz" --vorn "$work/fake" --host "$work/fake" --index "$index" --print "$work/seeds" > "$work/b.lsp"
if [ ! -s "$work/a.lsp" ] || ! cmp -s "$work/a.lsp" "$work/b.lsp"; then echo "FAIL: --print is not repeatable"; fail=1; fi

# Known faults are counted, not reported; mutants matching a "-" pattern are not run.
printf 'k-crash\tcrash\tfz-crash\nk-hang\t-\tfz-hang\nk-rest\t.\tfz-\n' > "$work/known.txt"
run "$work/known.out" --known "$work/known.txt"
[ $? = 0 ] || { echo "FAIL: only known faults, but exit status was not 0"; cat "$work/known.out"; fail=1; }
check known-count 'known fault k-crash: [0-9]* mutants' "$work/known.out.err"
check known-skip 'known fault k-hang: [0-9]* mutants' "$work/known.out.err"
exit $fail
