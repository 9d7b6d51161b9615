#!/usr/bin/env bash
# The installed vorn runs from any prefix with a clean environment: it finds libvorn
# through its own run path, not LD_LIBRARY_PATH. The prefix is moved after installing,
# so no absolute path can be what makes it work.
# usage: relocatable_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
vorn=$work/moved/bin/vorn
readelf -d "$vorn" | grep -Eq 'R(UN)?PATH.*\$ORIGIN' || { echo "no \$ORIGIN run path in $vorn"; exit 1; }
got=$(env -i "$vorn" -e '(+ 1 2)')
[ "$got" = 3 ] || { echo "installed vorn printed '$got', expected 3"; exit 1; }
printf '(format (standard-output) "~A~%%" (get-argument))\n' > "$work/args.lsp"
got=$(cd "$work" && env -i "$vorn" args.lsp a b)
[ "$got" = "(args.lsp a b)" ] || { echo "installed vorn ran a file as '$got'"; exit 1; }
# A script that names vorn on its #! line runs directly, with its arguments.
printf '#!/usr/bin/env vorn\n(format (standard-output) "~A~%%" (get-argument))\n' > "$work/script"
chmod +x "$work/script"
got=$(cd "$work" && env -i PATH="$work/moved/bin:/usr/bin:/bin" ./script x "y z")
[ "$got" = "(./script x y z)" ] || { echo "the #! script printed '$got'"; exit 1; }
