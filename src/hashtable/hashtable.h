/*
 * Chained hash table with untyped keys and values, callable from C and C++.
 * It reaches a key only through the hash function and equality test it was
 * created with, never a value; one thread at a time uses a table.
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
 * Creates an empty table of the first size of its prime sequence above
 * min_size. equal_fn takes the probe key first, a stored key second, and
 * returns non-zero for equal. Null when min_size exceeds 2^30 or memory runs
 * out. Ownership: the caller's, freed with hashtable_destroy.
 */
struct hashtable *create_hashtable(uint32_t min_size,
                                   uint32_t (*hash_fn)(void *key),
                                   int (*equal_fn)(void *key1, void *key2));

/*
 * The min_size for which a new table holds entries without ever growing:
 * one below the first size of the sequence whose load limit is at least
 * entries; 2^30 (the largest accepted) when none below it is.
 */
uint32_t hashtable_min_size_holding(uint32_t entries);

/*
 * As create_hashtable, but entries, and the keys and values cut with
 * hashtable_pool_alloc, come from chunks of the table's own (4 KB, doubling
 * up to 1 MB): no heap block per entry, and a release in a few steps.
 * Ownership: inserted keys and values are pieces of the pool (or need no
 * release); removal releases nothing, destroy every chunk, whatever
 * free_values says.
 */
struct hashtable *create_hashtable_pooled(uint32_t min_size,
                                          uint32_t (*hash_fn)(void *key),
                                          int (*equal_fn)(void *key1, void *key2));

/*
 * A piece of size bytes, aligned to align (a power of two, at most 8), of a
 * pooled table's chunks; null when no chunk can be had.
 * Ownership: the table's, released with it.
 */
void *hashtable_pool_alloc(struct hashtable *h, size_t size, size_t align);

/*
 * Adds key with value at the head of its chain, growing the table first when
 * the raised count exceeds the load limit; an equal key stored stays too.
 * -1 when added, 0 when the entry could not be allocated.
 * Ownership: on success the table takes key (a heap block, released on
 * removal and destruction); value stays the caller's unless destroyed with
 * free_values. On failure both stay the caller's.
 */
int hashtable_insert(struct hashtable *h, void *key, void *value);

/*
 * Returns the value of the first entry whose key equals key, or null.
 * A stored null value cannot be told from a miss.
 * Ownership: key stays the caller's; the returned value stays in the table.
 */
void *hashtable_search(struct hashtable *h, void *key);

/*
 * Removes the entry hashtable_search would find and returns its value, or null.
 * Ownership: key stays the caller's; the stored key is released; the value
 * passes back to the caller.
 */
void *hashtable_remove(struct hashtable *h, void *key);

/*
 * The hash the table files key under (hash_fn's, strengthened). The _hashed
 * operations take it instead of hashing again, so that one hash serves a
 * prefetch, a search and an insert; each behaves as its plain namesake.
 */
uint32_t hashtable_key_hash(struct hashtable *h, void *key);
int hashtable_insert_hashed(struct hashtable *h, void *key, void *value, uint32_t hash_value);
void *hashtable_search_hashed(struct hashtable *h, void *key, uint32_t hash_value);
void hashtable_prefetch_hashed(struct hashtable *h, const uint32_t *hashes, uint32_t count);

/*
 * As hashtable_prefetch_hashed, for count keys each filed in a table of its
 * own: tables[i] for hashes[i].
 */
void hashtable_prefetch_each(struct hashtable *const *tables, const uint32_t *hashes, uint32_t count);

/*
 * Readies searches for count keys soon to come: starts loading every key's
 * bucket, then each bucket's first entry, so that the cache misses overlap.
 * Calls hash_fn once per key and changes nothing. The keys stay the caller's.
 */
void hashtable_prefetch(struct hashtable *h, void *const *keys, uint32_t count);

/* Returns the number of entries held. */
uint32_t hashtable_count(struct hashtable *h);

/*
 * Releases every key and entry, the buckets and the table, and with a
 * non-zero free_values every value too, each then a heap block of its own.
 */
void hashtable_destroy(struct hashtable *h, int free_values);

#ifdef __cplusplus
}
#endif

#endif /* TABWELD_HASHTABLE_H */
