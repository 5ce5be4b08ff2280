/*
 * heap.h - the heap calls of every module of the tool, from C and C++.
 *
 * In the ordinary build they are malloc, realloc and free. A module built
 * with HEAP_HOOKS (the *_heap_hooks libraries) calls functions of these
 * names that the linking program defines instead: the tests and fuzzers that
 * count the calls and make a chosen one fail.
 */
#ifndef TABWELD_HEAP_H
#define TABWELD_HEAP_H

#include <stddef.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef HEAP_HOOKS
void *heap_malloc(size_t size);
void *heap_realloc(void *ptr, size_t size);
void heap_free(void *ptr);
#else
static inline void *heap_malloc(size_t size) { return malloc(size); }
static inline void *heap_realloc(void *ptr, size_t size) { return realloc(ptr, size); }
static inline void heap_free(void *ptr) { free(ptr); }
#endif

#ifdef __cplusplus
}
#endif

#endif
