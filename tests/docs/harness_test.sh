#!/usr/bin/env bash
# The documents' example runner must notice every kind of drift: this runs it on a
# document whose examples are each right or wrong on purpose, and checks that it fails
# with exactly the faults seeded (one report line per fault, by line number).
# usage: harness_test.sh BUILD_DIR SOURCE_DIR BUILD_TYPE
set -u
build=$1 src=$2 type=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A source tree with tables of 173 primitives and 53 operators, for the reference
# check; the document (its end, below) has a row for each but prim-0 and op-0.
mkdir -p "$work/src/builtins" "$work/src/core"
for i in $(seq 0 172); do
  echo "    {\"prim-$i\", PKG_ISLISP, 1, 1, CHECK_ENTRY, prim_x, nullptr},"
done > "$work/src/builtins/primitives.cpp"
for i in $(seq 0 52); do echo "    {\"op-$i\", KIND_ISLISP},"; done > "$work/src/core/startup.cpp"

cat > "$work/seeded.md" <<'EOF'
# Seeded faults

A reference table follows at the end.

```islisp
> (+ 1 2)
3
> (list 1
        2)
(1 3)
:system > (car '(a))
a
```

<!-- example: good.lsp -->
```islisp
(format (standard-output) "~A~%" (get-argument))
```

<!-- output: good.lsp x y -->
```output
(good.lsp x y)
```

<!-- output: good.lsp -->
```output
(good.lsp z)
```

<!-- example: fails.lsp -->
```islisp
(car 1)
```

<!-- output: fails.lsp -->
```output
```

<!-- example: broken.c -->
```c
int main(void) { return undeclared; }
```

<!-- example: libfine.so -->
```c
int fine(void) { return 1; }
```

```console
$ test -f fine.c && test -f libfine.so && echo built
built
$ echo one; false
one
$ echo $?
0
```

```c
int untested;
```

<!-- example: orphan.lsp -->

text where a block should be

| Form | Value |
|---|---|
EOF
for i in $(seq 1 172); do echo "| \`(prim-$i x)\` | listed |"; done >> "$work/seeded.md"
for i in $(seq 1 52); do echo "| \`(op-$i)\`, \`(op-$i x)\` | listed |"; done >> "$work/seeded.md"

# Each fault, by the line the runner reports it at.
cat > "$work/expected" <<'EOF'
seeded.md:1: no reference entry "`(op-0 ...)`" for the special or defining operator op-0
seeded.md:1: no reference entry "`(prim-0 ...)`" for the primitive function prim-0
seeded.md:8: the loop printed something else for this form
seeded.md:11: the prompt is ":islisp > ", not ":system > "
seeded.md:26: good.lsp printed something else
seeded.md:36: fails.lsp exited with status 1
seeded.md:40: broken.c does not compile
seeded.md:54: the command printed something else
seeded.md:58: c block that is neither an example nor a transcript
seeded.md:62: directive not followed by a fenced block
EOF

"$src/tests/docs/docs_test.sh" "$work/seeded.md" "$build" "$src" "$type" --names-from "$work/src" \
  > "$work/report" 2>&1
status=$?
grep -E '^seeded\.md:[0-9]+: ' "$work/report" | LC_ALL=C sort -t: -k2,2n -k3 > "$work/reported"
fail=0
if [ $status -eq 0 ]; then
  echo "the runner passed a document with seeded faults"; fail=1
fi
if ! diff -u "$work/expected" "$work/reported"; then
  echo "--- the runner's report:"; cat "$work/report"; fail=1
fi
exit $fail
