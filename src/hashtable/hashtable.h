/*
 * Chained hash table with untyped keys and values.
 *
 * The table never looks into a key or a value: it reaches a key only through
 * the hash function and the equality test given to create_hashtable. A table
 * is opaque to its callers and is used by one thread at a time.
 *
 * Callable from C and C++.
 */
#ifndef TABWELD_HASHTABLE_H
#define TABWELD_HASHTABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct hashtable;

/*
 * Creates an empty table whose bucket count is the first size of the table's
 * prime sequence that is strictly greater than min_size. hash_fn receives a
 * key; equal_fn receives the probe key first and a stored key second and
 * returns non-zero when they are equal.
 * Returns null when min_size exceeds 2^30 or memory runs out.
 * Ownership: the caller owns the returned table and frees it with
 * hashtable_destroy.
 */
struct hashtable *create_hashtable(uint32_t min_size,
                                   uint32_t (*hash_fn)(void *key),
                                   int (*equal_fn)(void *key1, void *key2));

/*
 * Creates a pooled table: as create_hashtable, but the table's entries, and
 * the keys and values its caller cuts with hashtable_pool_alloc, are taken
 * from chunks of the table's own (4 KB, doubling up to 1 MB), which spares
 * a heap block per entry and releases everything in a few steps.
 * Ownership: the keys and values inserted must be pieces of this table's
 * pool (or need no release); removal releases nothing, destroy releases all
 * chunks together, whatever free_values says.
 */
struct hashtable *create_hashtable_pooled(uint32_t min_size,
                                          uint32_t (*hash_fn)(void *key),
                                          int (*equal_fn)(void *key1, void *key2));

/*
 * A piece of size bytes, aligned to align (a power of two, at most 8), cut
 * from a pooled table's chunks; null when no chunk can be had.
 * Ownership: the table's; it goes when the table is destroyed.
 */
void *hashtable_pool_alloc(struct hashtable *h, size_t size, size_t align);

/*
 * Adds key with value at the head of its bucket's chain, growing the table
 * first when the raised entry count exceeds the load limit. An equal key
 * already stored is not looked for: it stays, and the new entry is added too.
 * Returns -1 when the entry was added, 0 when it could not be allocated.
 * Ownership: on success the table takes key (a heap block of its own, released
 * on removal and destruction); value stays the caller's unless the table is
 * destroyed with free_values. On failure both stay the caller's.
 */
int hashtable_insert(struct hashtable *h, void *key, void *value);

/*
 * Returns the value of the first entry whose key equals key, or null.
 * A stored null value cannot be told from a miss.
 * Ownership: key stays the caller's; the returned value stays in the table.
 */
void *hashtable_search(struct hashtable *h, void *key);

/*
 * Removes the entry that hashtable_search would find and returns its value,
 * or null when no entry matches.
 * Ownership: key stays the caller's; the stored key is released; the returned
 * value passes back to the caller.
 */
void *hashtable_remove(struct hashtable *h, void *key);

/*
 * The hash under which the table files key (hash_fn's, strengthened). The
 * operations below take it in place of hashing the key again, so that a key
 * hashed once serves a prefetch, a search and an insert; each behaves as the
 * operation of the same name without _hashed.
 */
uint32_t hashtable_key_hash(struct hashtable *h, void *key);
int hashtable_insert_hashed(struct hashtable *h, void *key, void *value, uint32_t hash_value);
void *hashtable_search_hashed(struct hashtable *h, void *key, uint32_t hash_value);
void hashtable_prefetch_hashed(struct hashtable *h, const uint32_t *hashes, uint32_t count);

/*
 * Readies searches for count keys that follow soon: starts loading the
 * bucket of every key, then the first entry of every bucket, so that the
 * cache misses of the searches overlap instead of following one another.
 * Calls hash_fn once per key and changes nothing; any search or change made
 * afterwards behaves as without it.
 * Ownership: the keys stay the caller's.
 */
void hashtable_prefetch(struct hashtable *h, void *const *keys, uint32_t count);

/* Returns the number of entries held. */
uint32_t hashtable_count(struct hashtable *h);

/*
 * Releases every key, every entry, the bucket array and the table; releases
 * every value too when free_values is non-zero.
 * Ownership: the table and all its keys are freed; values are freed only with
 * a non-zero free_values, and then each must be a heap block of its own.
 */
void hashtable_destroy(struct hashtable *h, int free_values);

#ifdef __cplusplus
}
#endif

#endif /* TABWELD_HASHTABLE_H */
