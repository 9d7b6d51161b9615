#!/usr/bin/env bash
# Installs what is missing, builds the release configuration if needed and runs vorn.
# usage: ./run.sh [FILE [ARG...]]   (no FILE: the interactive loop)
# The build is quiet: its output is shown only when it fails.
set -e
vorn_root=$(cd "$(dirname "$0")" && pwd)
. "$vorn_root/scripts/setup.sh"
vorn_install_packages
log=$(mktemp)
if ! vorn_build "$vorn_root/build/release" Release --target vorn_cli 2>"$log"; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
exec "$vorn_root/build/release/vorn" "$@"
