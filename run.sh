#!/usr/bin/env bash
# Installs what is missing, builds the release configuration of the default target if
# needed and runs vorn.
# usage: ./run.sh [FILE [ARG...]]   (no FILE: the interactive loop)
# The build is quiet: its output is shown only when it fails.
set -e
vorn_root=$(cd "$(dirname "$0")" && pwd)
. "$vorn_root/scripts/setup.sh"
vorn_add_target_packages "$vorn_default_arch"
vorn_install_packages
dir=$vorn_root/$(vorn_build_dir release "$vorn_default_arch")
log=$(mktemp)
if ! VORN_ARCH=$vorn_default_arch vorn_build "$dir" Release --target vorn_cli 2>"$log"; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
exec "$dir/vorn" "$@"
