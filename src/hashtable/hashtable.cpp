/*
 * Chained hash table.
 *
 * Invariants, true between operations:
 *   - Each bucket holds a singly linked chain of entries; a null slot is an
 *     empty bucket. Every entry lies in the chain of bucket
 *     hash_value % bucket_count, where hash_value is the key's strengthened
 *     hash, computed once at insert and kept in the entry, so that growth
 *     never calls the caller's hash function again.
 *   - bucket_count is always primes[prime_index]. The sizes are primes, each
 *     roughly twice the one before, so that taking the remainder by the bucket
 *     count spreads hash values whose low bits are poorly mixed.
 *   - entry_count counts the entries of all chains. An insert that raises it
 *     above load_limit (ceil(0.65 * bucket_count) in single precision) first
 *     moves the table to the next prime, at most one step per insert.
 *   - A growth that is refused (last size) or fails (no memory) leaves the
 *     table exactly as it was, fully usable; entry_count then exceeds
 *     load_limit, and every later insert that still exceeds it tries again.
 *
 * The table takes keys from successful inserts and releases them on removal
 * and destruction; values are released only by a destroy with free_values.
 * A pooled table instead cuts its entries, and the caller's keys and values,
 * from chunks of its own that go back all at once when it is destroyed.
 * All memory comes from heap_malloc/heap_realloc and goes back through
 * heap_free (heap.h).
 */
#include "hashtable.h"
#include "hashtable_private.h"
#include "heap.h"

#include <stddef.h>
#include <stdalign.h>
#include <stdint.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

/* Bucket counts, in growth order. The last exceeds 2^30, the largest
   min_size accepted, so every accepted min_size has a size above it. */
static const uint32_t primes[] = {
    53u,        97u,        193u,       389u,       769u,       1543u,
    3079u,      6151u,      12289u,     24593u,     49157u,     98317u,
    196613u,    393241u,    786433u,    1572869u,   3145739u,   6291469u,
    12582917u,  25165843u,  50331653u,  100663319u, 201326611u, 402653189u,
    805306457u, 1610612741u,
};

static_assert(sizeof(primes) / sizeof(primes[0]) == prime_table_length, "one bucket count per size");

/* Largest min_size that create_hashtable accepts. */
static const uint32_t max_min_size = 1u << 30;

static_assert(sizeof(primes) / sizeof(primes[0]) == prime_table_length, "one bucket count per size");
/* Stores the size in bytes of an array of bucket_count chain heads and
   returns 1; returns 0 when that size does not fit in size_t. */
static int bucket_array_bytes(uint32_t bucket_count, size_t *bytes)
{
    if ((size_t)bucket_count > SIZE_MAX / sizeof(struct hashtable_entry *))
        return 0;
    *bytes = (size_t)bucket_count * sizeof(struct hashtable_entry *);
    return 1;
}

/* A new array of bucket_count empty buckets, or null. */
static struct hashtable_entry **new_bucket_array(uint32_t bucket_count)
{
    struct hashtable_entry **buckets;
    size_t bytes;
    uint32_t i;

    if (!bucket_array_bytes(bucket_count, &bytes))
        return NULL;
    buckets = (struct hashtable_entry **)heap_malloc(bytes);
    if (buckets == NULL)
        return NULL;
    for (i = 0; i < bucket_count; i++)
        buckets[i] = NULL;
    return buckets;
}

struct hashtable *create_hashtable(uint32_t min_size,
                                   uint32_t (*hash_fn)(void *key),
                                   int (*equal_fn)(void *key1, void *key2))
{
    struct hashtable *h;
    uint32_t pindex;

    if (min_size > max_min_size)
        return NULL;
    /* The loop always stops: primes[prime_table_length - 1] > max_min_size. */
    for (pindex = 0; primes[pindex] <= min_size; pindex++)
        ;

    h = (struct hashtable *)heap_malloc(sizeof(struct hashtable));
    if (h == NULL)
        return NULL;
    h->buckets = new_bucket_array(primes[pindex]);
    if (h->buckets == NULL) {
        heap_free(h);
        return NULL;
    }
    h->bucket_count = primes[pindex];
    h->entry_count = 0;
    h->load_limit = hashtable_load_limit(primes[pindex]);
    h->prime_index = pindex;
    h->hash_fn = hash_fn;
    h->equal_fn = equal_fn;
    h->pooled = 0;
    h->chunks = NULL;
    h->chunk_used = 0;
    return h;
}

uint32_t hashtable_min_size_holding(uint32_t entries)
{
    uint32_t pindex;

    for (pindex = 0; pindex < prime_table_length; pindex++)
        if (hashtable_load_limit(primes[pindex]) >= entries)
            return primes[pindex] - 1 < max_min_size ? primes[pindex] - 1 : max_min_size;
    return max_min_size;
}

struct hashtable *create_hashtable_pooled(uint32_t min_size,
                                          uint32_t (*hash_fn)(void *key),
                                          int (*equal_fn)(void *key1, void *key2))
{
    struct hashtable *h = create_hashtable(min_size, hash_fn, equal_fn);
    if (h != NULL)
        h->pooled = 1;
    return h;
}

void *hashtable_pool_alloc(struct hashtable *h, size_t size, size_t align)
{
    struct hashtable_chunk *c = h->chunks;
    size_t at = (h->chunk_used + align - 1) & ~(align - 1);

    if (c == NULL || at > c->size || size > c->size - at) {
        /* A new chunk, twice the last up to the largest, or as large as the
           piece needs; what the last one has left stays unused. */
        size_t want = (size_t)HASHTABLE_CHUNK_FIRST;
        if (c != NULL)
            want = c->size < (size_t)HASHTABLE_CHUNK_LARGEST ? c->size * 2 : c->size;
        if (want < size)
            want = size;
        if (want > SIZE_MAX - sizeof(struct hashtable_chunk))
            return NULL;
        c = (struct hashtable_chunk *)heap_malloc(sizeof(struct hashtable_chunk) + want);
        if (c == NULL)
            return NULL;
        c->next = h->chunks;
        c->size = want;
        h->chunks = c;
        at = 0;
    }
    h->chunk_used = at + size;
    return (char *)(c + 1) + at;
}

/* Moves the table to the next size and relinks every entry by its stored
   hash. Returns -1 when it grew, 0 when it did not (already at the last
   size, or no memory), leaving the table unchanged. */
static int hashtable_expand(struct hashtable *h)
{
    struct hashtable_entry **new_buckets;
    struct hashtable_entry **link;
    struct hashtable_entry *e;
    uint32_t old_size, new_size, i, index;
    size_t bytes;

    if (h->prime_index >= prime_table_length - 1)
        return 0;
    old_size = h->bucket_count;
    new_size = primes[++(h->prime_index)];

    new_buckets = new_bucket_array(new_size);
    if (new_buckets != NULL) {
        /* Move every chain across, head first, onto the heads of the new
           chains. */
        for (i = 0; i < old_size; i++) {
            while ((e = h->buckets[i]) != NULL) {
                h->buckets[i] = e->next;
                index = indexFor(new_size, e->hash_value);
                e->next = new_buckets[index];
                new_buckets[index] = e;
            }
        }
        heap_free(h->buckets);
        h->buckets = new_buckets;
    } else {
        /* No room for a second array: enlarge the one we have and
           redistribute its entries in place. realloc keeps the old array
           intact when it fails, so the table stays as it was. */
        if (!bucket_array_bytes(new_size, &bytes)) {
            --(h->prime_index);
            return 0;
        }
        new_buckets = (struct hashtable_entry **)heap_realloc(h->buckets, bytes);
        if (new_buckets == NULL) {
            --(h->prime_index);
            return 0;
        }
        h->buckets = new_buckets;
        for (i = old_size; i < new_size; i++)
            new_buckets[i] = NULL;
        /* An entry that belongs to bucket i stays; any other is moved to the
           head of its own bucket. One moved into a bucket not yet walked
           (between i and old_size) is met there again and then stays. */
        for (i = 0; i < old_size; i++) {
            link = &new_buckets[i];
            while ((e = *link) != NULL) {
                index = indexFor(new_size, e->hash_value);
                if (index == i) {
                    link = &e->next;
                } else {
                    *link = e->next;
                    e->next = new_buckets[index];
                    new_buckets[index] = e;
                }
            }
        }
    }
    h->bucket_count = new_size;
    h->load_limit = hashtable_load_limit(new_size);
    return -1;
}

uint32_t hashtable_count(struct hashtable *h)
{
    return h->entry_count;
}

uint32_t hashtable_key_hash(struct hashtable *h, void *key)
{
    return hash(h, key);
}

int hashtable_insert(struct hashtable *h, void *key, void *value)
{
    return hashtable_insert_hashed(h, key, value, hash(h, key));
}

int hashtable_insert_hashed(struct hashtable *h, void *key, void *value, uint32_t hash_value)
{
    struct hashtable_entry *e;
    uint32_t index;

    if (++(h->entry_count) > h->load_limit) {
        /* A table that cannot grow still takes the entry, on a longer chain;
           the next insert over the limit tries again. */
        (void)hashtable_expand(h);
    }
    e = (struct hashtable_entry *)(h->pooled
            ? hashtable_pool_alloc(h, sizeof(struct hashtable_entry), alignof(struct hashtable_entry))
            : heap_malloc(sizeof(struct hashtable_entry)));
    if (e == NULL) {
        --(h->entry_count);
        return 0;
    }
    e->hash_value = hash_value;
    index = indexFor(h->bucket_count, e->hash_value);
    e->key = key;
    e->value = value;
    e->next = h->buckets[index];
    h->buckets[index] = e;
    return -1;
}

void *hashtable_search(struct hashtable *h, void *key)
{
    return hashtable_search_hashed(h, key, hash(h, key));
}

void *hashtable_search_hashed(struct hashtable *h, void *key, uint32_t hash_value)
{
    struct hashtable_entry *e;

    for (e = h->buckets[indexFor(h->bucket_count, hash_value)]; e != NULL;
         e = e->next) {
        if (e->hash_value == hash_value && h->equal_fn(key, e->key))
            return e->value;
    }
    return NULL;
}

void hashtable_prefetch(struct hashtable *h, void *const *keys, uint32_t count)
{
    enum { RUN = 32 };
    uint32_t hashes[RUN];
    uint32_t i, k, n;

    for (i = 0; i < count; i += n) {
        n = count - i < (uint32_t)RUN ? count - i : (uint32_t)RUN;
        for (k = 0; k < n; k++)
            hashes[k] = hash(h, keys[i + k]);
        hashtable_prefetch_hashed(h, hashes, n);
    }
}

void hashtable_prefetch_hashed(struct hashtable *h, const uint32_t *hashes, uint32_t count)
{
    enum { RUN = 32 };
    struct hashtable_entry **slot[RUN];
    uint32_t i, k, n;

    for (i = 0; i < count; i += n) {
        n = count - i < (uint32_t)RUN ? count - i : (uint32_t)RUN;
        for (k = 0; k < n; k++) {
            slot[k] = &h->buckets[indexFor(h->bucket_count, hashes[i + k])];
            __builtin_prefetch(slot[k]);
        }
        /* By now the first buckets have arrived. */
        for (k = 0; k < n; k++)
            if (*slot[k] != NULL)
                __builtin_prefetch(*slot[k]);
    }
}

void hashtable_prefetch_each(struct hashtable *const *tables, const uint32_t *hashes, uint32_t count)
{
    enum { RUN = 32 };
    struct hashtable_entry **slot[RUN];
    uint32_t i, k, n;

    for (i = 0; i < count; i += n) {
        n = count - i < (uint32_t)RUN ? count - i : (uint32_t)RUN;
        for (k = 0; k < n; k++) {
            struct hashtable *h = tables[i + k];
            slot[k] = &h->buckets[indexFor(h->bucket_count, hashes[i + k])];
            __builtin_prefetch(slot[k]);
        }
        for (k = 0; k < n; k++)
            if (*slot[k] != NULL)
                __builtin_prefetch(*slot[k]);
    }
}

void *hashtable_remove(struct hashtable *h, void *key)
{
    struct hashtable_entry **link;
    struct hashtable_entry *e;
    void *value;
    uint32_t hash_value = hash(h, key);

    link = &h->buckets[indexFor(h->bucket_count, hash_value)];
    for (e = *link; e != NULL; link = &e->next, e = e->next) {
        if (e->hash_value == hash_value && h->equal_fn(key, e->key)) {
            *link = e->next;
            h->entry_count--;
            value = e->value;
            if (!h->pooled) {
                heap_free(e->key);
                heap_free(e);
            }
            return value;
        }
    }
    return NULL;
}

void hashtable_destroy(struct hashtable *h, int free_values)
{
    struct hashtable_entry *e, *next;
    struct hashtable_chunk *c;
    uint32_t i;

    while ((c = h->chunks) != NULL) {
        h->chunks = c->next;
        heap_free(c);
    }
    for (i = 0; !h->pooled && i < h->bucket_count; i++) {
        /* Entries lie scattered over the heap: start loading the chain a
         * few buckets on while this one is released. */
        if (i + 8 < h->bucket_count && h->buckets[i + 8] != NULL)
            __builtin_prefetch(h->buckets[i + 8]);
        for (e = h->buckets[i]; e != NULL; e = next) {
            next = e->next;
            heap_free(e->key);
            if (free_values)
                heap_free(e->value);
            heap_free(e);
        }
    }
    heap_free(h->buckets);
    heap_free(h);
}
