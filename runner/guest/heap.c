// The JavaScript engine's heap: blocks of up to 512 bytes (the engine's
// objects, shapes, short strings) come from free lists by size class,
// carved from 64 KiB slabs; larger ones come from malloc. The C library's
// general allocator is several times slower for the engine's many small
// blocks, and in WebAssembly that dominated scripts that build objects.
// Each block starts with 8 bytes holding its class, 0 for a large block.
#include "heap.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define HEADER 8
#define STEP 16
#define SMALL_MAX 512
#define SLAB_SIZE 65536
// The engine's own allowance for a block's bookkeeping.
#define OVERHEAD 8

typedef struct FreeBlock {
  struct FreeBlock* next;
} FreeBlock;

typedef struct Slab {
  struct Slab* next;
} Slab;

typedef struct Heap {
  FreeBlock* free[SMALL_MAX / STEP + 1];
  char* carve;
  char* carve_end;
  Slab* slabs;
} Heap;

static Heap heap;

static uint32_t* header_of(void* ptr) { return (uint32_t*)((char*)ptr - HEADER); }

static size_t usable_size(const void* ptr) {
  const uint32_t* h = (const uint32_t*)((const char*)ptr - HEADER);
  if (*h) return (size_t)*h * STEP - HEADER;
  return malloc_usable_size((void*)h) - HEADER;
}

static void* block_alloc(size_t size) {
  size_t total = size + HEADER;
  uint32_t* h;
  if (total <= SMALL_MAX) {
    uint32_t c = (uint32_t)((total + STEP - 1) / STEP);
    FreeBlock* b = heap.free[c];
    if (b) {
      heap.free[c] = b->next;
      h = (uint32_t*)b;
    } else {
      size_t bytes = (size_t)c * STEP;
      if ((size_t)(heap.carve_end - heap.carve) < bytes) {
        Slab* slab = malloc(SLAB_SIZE);
        if (!slab) return NULL;
        slab->next = heap.slabs;
        heap.slabs = slab;
        heap.carve = (char*)slab + STEP;
        heap.carve_end = (char*)slab + SLAB_SIZE;
      }
      h = (uint32_t*)heap.carve;
      heap.carve += bytes;
    }
    *h = c;
  } else {
    h = malloc(total);
    if (!h) return NULL;
    *h = 0;
  }
  return (char*)h + HEADER;
}

static void block_free(void* ptr) {
  uint32_t* h = header_of(ptr);
  if (*h) {
    FreeBlock* b = (FreeBlock*)h;
    b->next = heap.free[*h];
    heap.free[*h] = b;
  } else {
    free(h);
  }
}

static void* heap_malloc(JSMallocState* s, size_t size) {
  if (s->malloc_size + size > s->malloc_limit) return NULL;
  void* ptr = block_alloc(size);
  if (!ptr) return NULL;
  s->malloc_count++;
  s->malloc_size += usable_size(ptr) + OVERHEAD;
  return ptr;
}

static void heap_free(JSMallocState* s, void* ptr) {
  if (!ptr) return;
  s->malloc_count--;
  s->malloc_size -= usable_size(ptr) + OVERHEAD;
  block_free(ptr);
}

static void* heap_realloc(JSMallocState* s, void* ptr, size_t size) {
  if (!ptr) return size ? heap_malloc(s, size) : NULL;
  size_t old_size = usable_size(ptr);
  if (size == 0) {
    heap_free(s, ptr);
    return NULL;
  }
  if (s->malloc_size + size - old_size > s->malloc_limit) return NULL;
  uint32_t* h = header_of(ptr);
  if (*h == 0 && size + HEADER > SMALL_MAX) {
    h = realloc(h, size + HEADER);
    if (!h) return NULL;
    ptr = (char*)h + HEADER;
  } else if (size > old_size) {
    void* bigger = block_alloc(size);
    if (!bigger) return NULL;
    memcpy(bigger, ptr, old_size);
    block_free(ptr);
    ptr = bigger;
  }
  s->malloc_size += usable_size(ptr) - old_size;
  return ptr;
}

static const JSMallocFunctions heap_functions = {
    heap_malloc,
    heap_free,
    heap_realloc,
    usable_size,
};

JSRuntime* heap_new_runtime(void) { return JS_NewRuntime2(&heap_functions, NULL); }

void heap_release(void) {
  while (heap.slabs) {
    Slab* next = heap.slabs->next;
    free(heap.slabs);
    heap.slabs = next;
  }
  memset(&heap, 0, sizeof heap);
}
