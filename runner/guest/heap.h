// The JavaScript engine's heap (see heap.c).
#pragma once

#include "quickjs.h"

// A runtime whose allocations go through the heap, under the engine's own
// memory limit (JS_SetMemoryLimit).
JSRuntime* heap_new_runtime(void);
// Gives every slab back; only after the runtime is freed.
void heap_release(void);
