#!/bin/sh
# What the built guests import and export, and that they hold nothing but
# WebAssembly 1.0 with sign extension and mutable globals.
#   guest_contents.sh PLAIN.wasm FILES.wasm
set -eu
plain=$1
files=$2
status=0

imports() { wasm-objdump -x -j Import "$1" | sed -n 's/.*<- \(.*\)$/\1/p' | sort | tr '\n' ' '; }
exports() { wasm-objdump -x -j Export "$1" | sed -n 's/.*-> "\(.*\)"$/\1/p' | sort | tr '\n' ' '; }

expect() {
  if [ "$2" != "$3" ]; then
    echo "$1: expected [$3], found [$2]"
    status=1
  fi
}

host='env.host_now_us vantrel:node/host.log vantrel:node/host.random '
expect "plain guest imports" "$(imports "$plain")" "$host"
expect "files guest imports" "$(imports "$files")" \
  "env.host_now_us vantrel:node/files.read vantrel:node/files.take vantrel:node/host.log vantrel:node/host.random "
for guest in "$plain" "$files"; do
  expect "$(basename "$guest") exports" "$(exports "$guest")" 'alloc memory run '
  wasm-validate --disable-bulk-memory --disable-saturating-float-to-int --disable-multi-value \
    --disable-reference-types --disable-simd "$guest" || status=1
done
exit $status
