/*
 * Hash table internals: record layouts, the module's constants, and the
 * functions its operations share. Only the hash table module and its tests
 * include this header; callers of the table need hashtable.h alone.
 */
#ifndef TABWELD_HASHTABLE_PRIVATE_H
#define TABWELD_HASHTABLE_PRIVATE_H

#include <math.h>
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
    int (*equal_with)(const void *context, void *key1, void *key2); /* or one with a context; null for none */
    const void *equal_context;          /* equal_with's context */
    int pooled;                         /* entries (and the caller's pieces) come from chunks */
    struct hashtable_chunk *chunks;     /* newest chunk first; null before the first piece */
    size_t chunk_used;                  /* bytes of the newest chunk's data handed out */
};

/* The names below are the module's own: internal to each file that includes
 * this header, so that the library exports its public operations alone. */

/* Number of bucket-array sizes the table can take. */
static const uint32_t prime_table_length = 26;

/* Entries per bucket above which the table grows: 0.65 in single precision. */
static const float max_load_factor = 0.65f;

/* A block of a pooled table's memory; entries and the caller's pieces are cut
 * from data one after another, and chunks go back only at destroy. */
struct hashtable_chunk {
    struct hashtable_chunk *next;   /* the chunk taken before this one */
    size_t size;                    /* bytes of data, which follow this record */
};

/* The strengthened hash of key: hash_fn's result mixed so that a weak hash
 * function still spreads its keys over the buckets (modulo 2^32). */
static inline uint32_t hash(struct hashtable *h, void *key)
{
    uint32_t i = h->hash_fn(key);
    i += ~(i << 9);
    i ^= (i >> 14) | (i << 18);
    i += (i << 4);
    i ^= (i >> 10) | (i << 22);
    return i;
}

/* Size of the first chunk of a pooled table and of the largest; each chunk
 * is twice the one before, up to the largest. */
enum { HASHTABLE_CHUNK_FIRST = 4096, HASHTABLE_CHUNK_LARGEST = 1 << 20 };

/* Bucket of a strengthened hash value in an array of bucket_count buckets. */
static inline uint32_t indexFor(uint32_t bucket_count, uint32_t hash_value)
{
    return hash_value % bucket_count;
}

/* Load limit of a bucket count: ceil(float(bucket_count) * max_load_factor),
 * the product rounded to single precision, so that tests can check every
 * size without allocating it. Both steps are stored to single precision on
 * purpose: a wider or fused evaluation would give another ceiling for the
 * large sizes (8178897 instead of 8178896 for 12582917 buckets). */
static inline uint32_t hashtable_load_limit(uint32_t bucket_count)
{
    volatile float n = (float)bucket_count;
    volatile float product = n * max_load_factor;
    return (uint32_t)ceil((double)product);
}

#ifdef __cplusplus
}
#endif

#endif /* TABWELD_HASHTABLE_PRIVATE_H */
