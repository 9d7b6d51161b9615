#!/usr/bin/env bash
# Runs the benchmark programs of ../shared/bench through vorn (release build) and prints
# each program's status, best and median wall time and peak resident memory.
#
# usage: ./bench.sh [--target i386|x86_64] [--compare] [--callgrind] [--margin] [RUNS] [NAME...]
#   --target     the build to measure (default: the default target's, build/release; the
#                other target's is build/release-TARGET)
#   --compare    also run the Common Lisp translations under `clisp -C` and `sbcl --script`
#                in the same run, with the ratio of each to vorn (installs clisp and sbcl)
#   --callgrind  count instructions with valgrind --tool=callgrind instead of timing
#                (figures that do not move with the machine's load)
#   --margin     time each program at 4 and at 16 times its work (its main run that many
#                times) under vorn, sbcl and clisp, and print the differences: the cost
#                of the work alone, without start-up (installs clisp and sbcl)
set -u
vorn_root=$(cd "$(dirname "$0")" && pwd)
. "$vorn_root/scripts/setup.sh"
# The programs live in shared/bench beside the checkout (VORN_BENCH_DIR overrides).
bench_dir=${VORN_BENCH_DIR:-}
for candidate in "$vorn_root/../shared/bench" "$vorn_root/../../shared/bench"; do
  [ -z "$bench_dir" ] && [ -d "$candidate" ] && bench_dir=$(cd "$candidate" && pwd)
done
[ -d "$bench_dir" ] || { echo "bench.sh: no benchmark programs (set VORN_BENCH_DIR)" >&2; exit 2; }
compare=0 callgrind=0 margin=0 arch=$vorn_default_arch
while [ $# -gt 0 ]; do
  case $1 in
    --compare) compare=1; shift ;;
    --callgrind) callgrind=1; shift ;;
    --margin) margin=1; shift ;;
    --target)
      [ $# -ge 2 ] || { echo "bench.sh: --target needs i386 or x86_64" >&2; exit 2; }
      arch=$2; shift 2 ;;
    *) break ;;
  esac
done
runs=${1:-3}
[ $# -gt 0 ] && shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$bench_dir"/*.lsp; do names+=("$(basename "$f" .lsp)"); done
fi

extra=(time)
[ $compare = 1 ] || [ $margin = 1 ] && extra+=(clisp sbcl)
[ $callgrind = 1 ] && extra+=(valgrind)
vorn_packages+=("${extra[@]}")
vorn_add_target_packages "$arch" || exit 2
vorn_install_packages || exit 1
if [ $callgrind = 1 ] && [ "$arch" = i386 ] && [ "$(vorn_native_arch)" != i386 ] &&
   ! dpkg-query -W libc6-dbg:i386 >/dev/null 2>&1; then
  # valgrind needs the i386 C library's symbols to run 32-bit programs.
  sudo=""; [ "$(id -u)" != 0 ] && sudo=sudo
  $sudo dpkg --add-architecture i386 && $sudo apt-get update -qq && $sudo apt-get install -y -qq libc6-dbg:i386
fi
dir=$vorn_root/$(vorn_build_dir release "$arch")
VORN_ARCH=$arch vorn_build "$dir" Release --target vorn_cli || exit 1
vorn=$dir/vorn

# Peak resident memory of one run, in megabytes.
peak_mb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; }

# Median and best wall time of a command template (FILE replaced), via run.sh.
timing() { "$bench_dir/run.sh" "$1" "$runs" "$2" 2>/dev/null | awk -v n="$2" '$1 == n { print $2, $3, $4 }'; }

status=0
if [ $callgrind = 1 ]; then
  printf '%-10s %16s\n' program instructions
  for name in "${names[@]}"; do
    out=$(mktemp)
    valgrind --tool=callgrind --callgrind-out-file="$out" "$vorn" "$bench_dir/$name.lsp" >/dev/null 2>&1
    count=$(awk '/^summary:/ { print $2 }' "$out")
    rm -f "$out"
    printf '%-10s %16s\n' "$name" "${count:-failed}"
  done
  exit 0
fi

# The margin of one program under one command template (FILE replaced): the best wall
# time, in milliseconds, of 16 runs of its main less that of 4, or WRONG when a scaled
# copy prints anything but its expected line that many times.
margin_ms() {
  local template=$1 name=$2 k r start end ms best out expect
  local -A bests=()
  for k in 4 16; do
    expect=$(for ((r = 0; r < k; r++)); do cat "$bench_dir/$name.expect"; done)
    best=
    for ((r = 0; r < runs; r++)); do
      start=$(date +%s%N)
      out=$(timeout 600 bash -c "${template//FILE/$scaled/$name.$k}" 2>&1)
      end=$(date +%s%N)
      [ "$out" = "$expect" ] || { echo WRONG; return; }
      ms=$(( (end - start) / 1000000 ))
      [ -z "$best" ] || [ "$ms" -lt "$best" ] && best=$ms
    done
    bests[$k]=$best
  done
  echo $(( bests[16] - bests[4] ))
}

if [ $margin = 1 ]; then
  scaled=$(mktemp -d)
  trap 'rm -rf "$scaled"' EXIT
  printf '%-10s %9s %9s %9s %9s %9s\n' program vorn_ms sbcl_ms vorn/sbcl clisp_ms clisp/vorn
  for name in "${names[@]}"; do
    for k in 4 16; do
      { sed '$d' "$bench_dir/$name.lsp"; echo "(for ((k 0 (+ k 1))) ((= k $k)) (main))"; } >"$scaled/$name.$k.lsp"
      { sed '$d' "$bench_dir/cl/$name.lisp"; echo "(dotimes (k $k) (main))"; } >"$scaled/$name.$k.lisp"
    done
    v=$(margin_ms "$vorn FILE.lsp" "$name")
    s=$(margin_ms "sbcl --script FILE.lisp" "$name")
    c=$(margin_ms "clisp -C FILE.lisp" "$name")
    [ "$v" = WRONG ] && status=1
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^-?[0-9]+$/ && b ~ /^-?[0-9]+$/ && b > 0) printf "%.2f", a / b; else print "-" }'; }
    printf '%-10s %9s %9s %9s %9s %9s\n' "$name" "$v" "$s" "$(ratio "$v" "$s")" "$c" "$(ratio "$c" "$v")"
  done
  exit $status
fi

if [ $compare = 1 ]; then
  printf '%-10s %-6s %8s %8s %8s %8s %8s %8s %8s\n' program status best median peakMB clisp ratio sbcl ratio
else
  printf '%-10s %-6s %8s %8s %8s\n' program status best median peakMB
fi
cl_file='"$(dirname FILE)/cl/$(basename FILE .lsp).lisp"'
for name in "${names[@]}"; do
  read -r st best median <<<"$(timing "$vorn FILE" "$name")"
  [ "${st:-WRONG}" = ok ] || status=1
  mem=$(peak_mb "$vorn" "$bench_dir/$name.lsp")
  if [ $compare = 1 ]; then
    read -r _ clisp_best _ <<<"$(timing "clisp -C $cl_file" "$name")"
    read -r _ sbcl_best _ <<<"$(timing "sbcl --script $cl_file" "$name")"
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
    printf '%-10s %-6s %8s %8s %8s %8s %8s %8s %8s\n' "$name" "${st:-WRONG}" "$best" "$median" "$mem" \
      "$clisp_best" "$(ratio "$clisp_best" "$best")" "$sbcl_best" "$(ratio "$sbcl_best" "$best")"
  else
    printf '%-10s %-6s %8s %8s %8s\n' "$name" "${st:-WRONG}" "$best" "$median" "$mem"
  fi
done
exit $status
