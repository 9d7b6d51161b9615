#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, C host and Lisp-level)
# in each configuration CI checks. A configuration is a kind, optionally with a target:
#   release    the release build
#   gcstress   the release build with the collector run at every allocation
#              (VORN_GC_STRESS=1) and the heap checked after every collection
#              (VORN_HEAP_VERIFY=1)
#   asan       AddressSanitizer with UndefinedBehaviorSanitizer
#   KIND-i386, KIND-x86_64   the same for that target (plain KIND: the default target,
#              the host's own)
# Each target has its own build directories: build/release and build/asan for the
# default target, build/release-TARGET and build/asan-TARGET for the other. When the
# release builds of both targets are made, every Lisp-level test and transcript must
# also print the same on both (tests/cross_target). The bounded stress and fuzz runs (the
# multi-context soak host, the evaluator fuzz run) run in the release configurations
# only, once per target.
# usage: ./test.sh [CONFIGURATION ...]
#   default: the native target in release, gcstress and asan, and i386 in release and
#   gcstress (on an x86-64 host: release gcstress asan release-i386 gcstress-i386)
# VORN_JOBS sets the number of parallel jobs (default: every core).
set -u
vorn_root=$(cd "$(dirname "$0")" && pwd)
. "$vorn_root/scripts/setup.sh"
configs=("$@")
if [ ${#configs[@]} -eq 0 ]; then
  configs=(release gcstress asan)
  [ "$vorn_default_arch" != i386 ] && configs+=(release-i386 gcstress-i386)
fi
# Run once per target, in its release configuration.
once_per_target='^(fuzz\.evaluator|c_host\.contexts_stress_host)$'

# Splits every configuration into kind and target, and checks both before anything runs.
kinds=() archs=()
for config in "${configs[@]}"; do
  kind=${config%%-*} arch=$vorn_default_arch
  [ "$kind" != "$config" ] && arch=${config#*-}
  case $kind in release | gcstress | asan) ;; *) echo "unknown configuration $config" >&2; exit 2 ;; esac
  case $arch in i386 | x86_64) ;; *) echo "unknown target in $config (i386 or x86_64)" >&2; exit 2 ;; esac
  kinds+=("$kind") archs+=("$arch")
done
for arch in $(printf '%s\n' "${archs[@]}" | sort -u); do vorn_add_target_packages "$arch" || exit 2; done
vorn_install_packages || exit 1

jobs=${VORN_JOBS:-$(nproc)}
status=0
declare -A release_dir  # target -> its release build, when built in this run
for i in "${!configs[@]}"; do
  kind=${kinds[$i]} arch=${archs[$i]}
  skip=(-E "$once_per_target")
  case $kind in
    release)  dir=$(vorn_build_dir release "$arch") type=Release env=() skip=() ;;
    gcstress) dir=$(vorn_build_dir release "$arch") type=Release env=(VORN_GC_STRESS=1 VORN_HEAP_VERIFY=1) ;;
    asan)     dir=$(vorn_build_dir asan "$arch") type=Asan env=(ASAN_OPTIONS=detect_leaks=0) ;;
  esac
  echo "=== ${configs[$i]} ($arch)" >&2
  VORN_ARCH=$arch vorn_build "$vorn_root/$dir" "$type" || { status=1; continue; }
  [ "$type" = Release ] && release_dir[$arch]=$vorn_root/$dir
  (cd "$vorn_root/$dir" && env "${env[@]}" ctest -j "$jobs" --output-on-failure --timeout 900 "${skip[@]}") || status=1
done
# With the release builds of both targets: every Lisp-level test prints the same on both.
if [ -n "${release_dir[i386]:-}" ] && [ -n "${release_dir[x86_64]:-}" ]; then
  echo "=== cross-target (i386, x86_64)" >&2
  "$vorn_root/tests/cross_target/run_cross_target.sh" "${release_dir[i386]}" "${release_dir[x86_64]}" "$vorn_root" ||
    status=1
fi
exit $status
