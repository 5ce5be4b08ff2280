/*
 * Hash table internals: record layouts, the module's constants, and the
 * functions its operations share. Only the hash table module and its tests
 * include this header; callers of the table need hashtable.h alone.
 */
#ifndef TABWELD_HASHTABLE_PRIVATE_H
#define TABWELD_HASHTABLE_PRIVATE_H

#include <stddef.h>
#include <stdint.h>

#include "hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hashtable_entry {
    void *key;                      /* owned by the table */
    void *value;                    /* the caller's, unless destroyed with free_values */
    uint32_t hash_value;            /* strengthened hash, computed once at insert */
    struct hashtable_entry *next;   /* next entry of the same chain; null at the end */
};

struct hashtable {
    uint32_t bucket_count;              /* always primes[prime_index] */
    struct hashtable_entry **buckets;   /* chain heads; null marks an empty bucket */
    uint32_t entry_count;               /* entries in all chains */
    uint32_t load_limit;                /* most entries bucket_count holds without growing */
    uint32_t prime_index;               /* index of the current size in primes */
    uint32_t (*hash_fn)(void *key);     /* the caller's hash function */
    int (*equal_fn)(void *key1, void *key2); /* the caller's equality test; non-zero is equal */
    int pooled;                         /* entries (and the caller's pieces) come from chunks */
    struct hashtable_chunk *chunks;     /* newest chunk first; null before the first piece */
    size_t chunk_used;                  /* bytes of the newest chunk's data handed out */
};

/* Number of bucket-array sizes the table can take (26). */
extern const uint32_t prime_table_length;

/* Entries per bucket above which the table grows: 0.65 in single precision. */
extern const float max_load_factor;

/* A block of a pooled table's memory; entries and the caller's pieces are cut
 * from data one after another, and chunks go back only at destroy. */
struct hashtable_chunk {
    struct hashtable_chunk *next;   /* the chunk taken before this one */
    size_t size;                    /* bytes of data, which follow this record */
};

/*
 * Returns the strengthened hash of key: hash_fn's result mixed by a fixed
 * sequence of shifts, rotations, additions and exclusive-ors.
 */
uint32_t hash(struct hashtable *h, void *key);

/* Size of the first chunk of a pooled table and of the largest; each chunk
 * is twice the one before, up to the largest. */
enum { HASHTABLE_CHUNK_FIRST = 4096, HASHTABLE_CHUNK_LARGEST = 1 << 20 };

/* Bucket of a strengthened hash value in an array of bucket_count buckets. */
static inline uint32_t indexFor(uint32_t bucket_count, uint32_t hash_value)
{
    return hash_value % bucket_count;
}

/*
 * Moves the table to the next size of the prime sequence and relinks every
 * entry by its stored hash. Returns -1 when the table grew, 0 when it did not
 * (already at the last size, or no memory); a table that did not grow is
 * unchanged.
 */
int hashtable_expand(struct hashtable *h);

/*
 * Load limit of a bucket count: ceil(float(bucket_count) * max_load_factor),
 * the product rounded to single precision. The module sets load_limit with
 * it; it is here so that tests can check every size without allocating it.
 */
uint32_t hashtable_load_limit(uint32_t bucket_count);

#ifdef __cplusplus
}
#endif

#endif /* TABWELD_HASHTABLE_PRIVATE_H */
