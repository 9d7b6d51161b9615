#!/usr/bin/env bash
# The cross-target comparison must pass what may differ between targets (a single float
# one unit in the last place apart) and fail on anything else.
# usage: compare_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# expected status (0 agree, 1 differ) | output of one target | output of the other
while IFS='|' read -r want a b; do
  printf '%b' "$a" > "$work/a"
  printf '%b' "$b" > "$work/b"
  perl "$here/compare_outputs.pl" "$work/a" "$work/b" > /dev/null
  got=$?
  if [ "$got" != "$want" ]; then
    echo "compare_outputs.pl gave $got, expected $want, for: $a | $b"
    failures=$((failures + 1))
  fi
done <<'CASES'
0|(1 2.5 "text")\n|(1 2.5 "text")\n
0|0.5403023\n|0.54030234\n
0|(cos 1.0) = 1.0000001\n|(cos 1.0) = 1.0\n
0|-1.0 -1.0000001\n|-1.0000001 -1.0\n
0|1.1754944e-38\n|1.1754945e-38\n
1|1.0\n|1.0000002\n
1|3\n|4\n
1|(a 1.0)\n|(b 1.0)\n
1|1.0 2.0\n|1.0 2.0 3.0\n
1|one\ntwo\n|one\n
1|one\n|one\ntwo\n
1|1.0\n|1.0\n\n
CASES
[ $failures = 0 ] && echo "compare_outputs.pl: every case as expected"
[ $failures = 0 ]
