;; Integer kernel: a hash loop that also reads and writes a 64 KiB table.
(module
  (memory 1)
  (func (export "run") (result i32) (local $i i32) (local $h i32) (local $a i32) (local $s i32)
    i32.const 0x811c9dc5 local.set $h
    loop $l
      local.get $h local.get $i i32.xor i32.const 16777619 i32.mul local.set $h
      local.get $h i32.const 14 i32.shr_u i32.const 0xfffc i32.and local.tee $a
      local.get $a i32.load local.get $h i32.add
      i32.store
      local.get $i i32.const 1 i32.add local.tee $i
      i32.const 5000000 i32.lt_u br_if $l
    end
    i32.const 0 local.set $i
    loop $sum
      local.get $s local.get $i i32.load i32.add local.set $s
      local.get $i i32.const 4 i32.add local.tee $i
      i32.const 65536 i32.lt_u br_if $sum
    end
    local.get $s local.get $h i32.xor)
)
