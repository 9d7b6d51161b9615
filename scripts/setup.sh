#!/usr/bin/env bash
# Installs what building vorn needs on a Debian machine, when it is missing.
# Sourced by run.sh and test.sh; uses apt-get as root, or through sudo.
vorn_packages=(g++-multilib cmake googletest lib32asan8 lib32ubsan1 make pkg-config libedit-dev:i386)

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

# vorn_build DIR TYPE: configures (once) and builds one configuration.
vorn_build() {
  local dir=$1 type=$2
  cmake -S "$vorn_root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null || return 1
  cmake --build "$dir" -j "$(nproc)" "${@:3}" >&2
}
