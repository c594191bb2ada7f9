#!/bin/sh
# wasm_instrument on wasm2c's output for small modules: every loop head and
# function entry gets its check, the result compiles against the guard
# header, and output of a shape the pass does not know fails it.
#   instrument_test.sh WASM2C WASM_INSTRUMENT INCLUDE_DIR MODULE.wasm...
set -eu
wasm2c=$1
instrument=$2
include=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "$*"
  status=1
}
count() { grep -c -- "$1" "$2" || true; }

for module in "$@"; do
  name=$(basename "$module" .wasm)
  raw=$work/raw/$name.c
  mkdir -p "$work/raw"
  "$wasm2c" "$module" -n "$name" -o "$raw"
  out=$work/$name.c
  "$instrument" "$raw" "$name.h" "$out" || { fail "$name: refused wasm2c's own output"; continue; }
  [ "$(count '^ *w2c_L[0-9]*: *$' "$raw")" = "$(count 'VT_LOOP();' "$out")" ] || fail "$name: a loop head has no check"
  [ "$(count '^ *FUNC_PROLOGUE;$' "$raw")" = "$(count 'VT_PROLOGUE;' "$out")" ] || fail "$name: an entry has no check"
  [ "$(count '^ *FUNC_EPILOGUE;$' "$raw")" = "$(count 'VT_EPILOGUE;' "$out")" ] || fail "$name: an exit is not counted"
  [ "$(count 'VT_FUEL(' "$out")" -gt 0 ] || fail "$name: nothing is charged"
  cc -std=gnu11 -fsyntax-only -w -DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0 -I"$work/raw" -I"$include" "$out" ||
    fail "$name: the instrumented output does not compile"
  if cc -std=gnu11 -fsyntax-only -w -I"$work/raw" -I"$include" "$out" 2>/dev/null; then
    fail "$name: compiled without explicit bounds checks"
  fi

  # Shapes the pass does not know must fail it, not pass through unmetered.
  first=$(grep -m1 -n '^static [a-z0-9]* w2c_[A-Za-z0-9_]*(.*) {$' "$raw" | cut -d: -f1)
  sed "${first}s/ w2c_/ renamed_w2c_/" "$raw" > "$work/head.c"
  sed 's/^\( *\)FUNC_PROLOGUE;$/\1FUNC_PROLOGUE ;/' "$raw" > "$work/prologue.c"
  sed 's/^\( *\)w2c_L\([0-9]*\):/\1w2c_L\2: ;/' "$raw" > "$work/loop.c"
  sed '/^#define CALL_INDIRECT(/,/[^\\]$/d' "$raw" > "$work/indirect.c"
  sed 's/^\( *\)FUNC_PROLOGUE;$/\1FUNC_PROLOGUE; ++wasm_rt_call_stack_depth;/' "$raw" > "$work/depth.c"
  # A return that skips the epilogue would leave its frame counted.
  sed '0,/^  FUNC_EPILOGUE;$/s//  return;\n  FUNC_EPILOGUE;/' "$raw" > "$work/return.c"
  sed '0,/^  FUNC_EPILOGUE;$/s///' "$raw" > "$work/epilogue.c"
  broken_kinds="head prologue indirect depth return epilogue"
  [ "$(count '^ *w2c_L[0-9]*: *$' "$raw")" = 0 ] || broken_kinds="$broken_kinds loop"
  for broken in $broken_kinds; do
    if "$instrument" "$work/$broken.c" "$name.h" "$work/out.c" 2>/dev/null; then
      fail "$name: accepted output with an unknown $broken"
    fi
  done
done
exit $status
