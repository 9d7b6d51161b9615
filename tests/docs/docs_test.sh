#!/usr/bin/env bash
# Runs every example of one document (docs/*.md or README.md) against a fresh install of
# this build, the way a reader would: vorn, the header, the library and vorn.pc come
# from an installed prefix, C examples are built with gcc and pkg-config (whose flags
# carry -m32 for the i386 target).
# usage: docs_test.sh DOCUMENT BUILD_DIR SOURCE_DIR BUILD_TYPE [--names-from SOURCE_DIR]
# Under the Asan build type every C example (and every gcc in a console example) gets
# the sanitizer flags the library was built with: a program without them cannot load it.
set -eu
doc=$1 build=$2 src=$3 type=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
mkdir "$work/run"

sanitize=""
if [ "$type" = Asan ]; then
  sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
fi
# Console examples call gcc by name; this wrapper adds the sanitizer flags there too.
mkdir "$work/tools"
cat > "$work/tools/gcc" <<EOF
#!/bin/sh
exec $(command -v gcc) $sanitize "\$@"
EOF
chmod +x "$work/tools/gcc"

export PATH="$work/tools:$work/prefix/bin:$PATH"
export LD_LIBRARY_PATH="$work/prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
export VORN="$work/prefix/bin/vorn"
export DOCS_CC="gcc"
# The examples' file names and outputs do not depend on the reader's locale or home.
export LC_ALL=C HOME="$work/run"
cd "$work/run"
exec perl "$src/tests/docs/docs_test.pl" "$doc" "$@"
