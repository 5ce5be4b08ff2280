/*
 * heap.h - the heap calls of the tool's modules: the join, the table module
 * with its value rules, and the hash table.
 *
 * Every block a module takes comes from heap_malloc or heap_realloc and goes
 * back through heap_free. In the ordinary build these are malloc, realloc and
 * free themselves. A module built with HEAP_HOOKS defined (the *_heap_hooks
 * libraries) calls functions of these names that the program linking it
 * defines instead: the tests and fuzzers that count the calls and make a
 * chosen one fail. Usable from C and C++.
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
