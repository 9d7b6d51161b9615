#!/usr/bin/env bash
# Installs what is missing, builds the release configuration if needed and runs vorn.
# usage: ./run.sh [FILE [ARG...]]   (no FILE: the interactive loop)
set -e
vorn_root=$(cd "$(dirname "$0")" && pwd)
. "$vorn_root/scripts/setup.sh"
vorn_install_packages
vorn_build "$vorn_root/build/release" Release --target vorn_cli
exec "$vorn_root/build/release/vorn" "$@"
