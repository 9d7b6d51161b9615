# Installs what building vorn needs on a Debian machine, when it is missing.
# Sourced by run.sh, test.sh and bench.sh; uses apt-get as root, or through sudo.
#
# Two targets: the host's own (x86_64 here) and i386. vorn_add_target_packages TARGET
# adds what building and testing that target needs; vorn_build builds one configuration
# for the target in VORN_ARCH (unset: CMake's default target).

# The target CMake calls the host's own: x86_64 or i386.
vorn_native_arch() {
  case $(uname -m) in
    x86_64 | amd64) echo x86_64 ;;
    i?86) echo i386 ;;
    *) uname -m ;;
  esac
}

# The target that plain commands build: ./run.sh, ./bench.sh, ./test.sh release. It is
# the host's own, as CMake's default.
vorn_default_arch=$(vorn_native_arch)

# vorn_build_dir NAME TARGET: where a configuration of that target builds: build/NAME for
# the default target, build/NAME-TARGET for the other.
vorn_build_dir() {
  if [ "$2" = "$vorn_default_arch" ]; then echo "build/$1"; else echo "build/$1-$2"; fi
}

vorn_packages=(cmake googletest make pkg-config)

# The packages of one target. A 32-bit build on a 64-bit machine needs the multilib
# compilers, the 32-bit sanitizer runtimes and the line-editing library of Debian's i386
# architecture; the x86-64 build needs libffi for its native calls and its own libedit.
vorn_add_target_packages() {
  case $1 in
    i386)
      if [ "$(vorn_native_arch)" = i386 ]; then
        vorn_packages+=(g++ libedit-dev)
      else
        vorn_packages+=(g++-multilib lib32asan8 lib32ubsan1 libedit-dev:i386)
      fi
      ;;
    x86_64) vorn_packages+=(g++ libffi-dev libedit-dev) ;;
    *) echo "unknown target $1 (i386 or x86_64)" >&2; return 2 ;;
  esac
}

vorn_missing_packages() {
  local missing=()
  for p in "${vorn_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[@]}"
}

vorn_install_packages() {
  local missing
  missing=$(vorn_missing_packages)
  [ -z "$missing" ] && return 0
  local sudo=""
  [ "$(id -u)" != 0 ] && sudo=sudo
  echo "Installing: $missing" >&2
  # The 32-bit line-editing library comes from Debian's i386 architecture.
  if [[ " $missing " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386 >&2
  fi
  $sudo apt-get update -qq >&2 || true
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >&2
}

# vorn_build DIR TYPE [BUILD-ARGS...]: configures (once) and builds one configuration,
# for the target VORN_ARCH names when it is set, with VORN_JOBS (default: every core) jobs.
vorn_build() {
  local dir=$1 type=$2
  local arch=()
  [ -n "${VORN_ARCH:-}" ] && arch=(-DVORN_ARCH="$VORN_ARCH")
  cmake -S "$vorn_root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "${arch[@]}" >/dev/null || return 1
  cmake --build "$dir" -j "${VORN_JOBS:-$(nproc)}" "${@:3}" >&2
}
