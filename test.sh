#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, C host and Lisp-level)
# in each configuration CI checks: release, release with the collector run at every
# allocation (VORN_GC_STRESS=1) with the heap checked after every collection
# (VORN_HEAP_VERIFY=1), and AddressSanitizer with UndefinedBehaviorSanitizer.
# usage: ./test.sh [release|gcstress|asan ...]   (default: all three)
set -u
vorn_root=$(cd "$(dirname "$0")" && pwd)
. "$vorn_root/scripts/setup.sh"
vorn_install_packages || exit 1
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(release gcstress asan)
jobs=$(nproc)
status=0
for config in "${configs[@]}"; do
  case $config in
    release)  dir=build/release type=Release env=() ;;
    gcstress) dir=build/release type=Release env=(VORN_GC_STRESS=1 VORN_HEAP_VERIFY=1) ;;
    asan)     dir=build/asan type=Asan env=(ASAN_OPTIONS=detect_leaks=0) ;;
    *) echo "unknown configuration $config" >&2; exit 2 ;;
  esac
  echo "=== $config" >&2
  vorn_build "$vorn_root/$dir" "$type" || { status=1; continue; }
  (cd "$vorn_root/$dir" && env "${env[@]}" ctest -j "$jobs" --output-on-failure --timeout 900) || status=1
done
exit $status
