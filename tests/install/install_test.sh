#!/usr/bin/env bash
# Installs vorn into a temporary prefix, then builds a C host and a native library
# against the installed files with pkg-config alone (no target flags: vorn.pc gives
# them), and runs them together.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
cflags=$(pkg-config --cflags vorn)
libs=$(pkg-config --libs vorn)
gcc -Wall -Werror $cflags -fPIC -shared "$src/tests/install/native_sample.c" -o "$work/libsample.so" $libs -lm
gcc -Wall -Werror -pthread $cflags "$src/tests/install/host_sample.c" -o "$work/host" $libs
test -x "$work/prefix/bin/vorn"
LD_LIBRARY_PATH=$work/prefix/lib "$work/host" "$work/libsample.so"
