;; Measures wasm-interp's start-up cost.
(module (func (export "run") (result i32) i32.const 0))
