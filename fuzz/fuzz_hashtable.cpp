// fuzz_hashtable.cpp - the hash table alone, on random operation sequences,
// under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
//
// Every operation is checked against a model that keeps, per key, the values
// stored under it (a key may be stored more than once: the table never looks
// for an equal key on insert):
//   - count is the model's total;
//   - a search finds a value stored under the key, null when there is none;
//     right after an insert of a key, with no growth since, it finds that
//     insert's value (the new entry heads its chain);
//   - a removal returns a value stored under the key (the one a search would
//     have found) and the model drops exactly that one;
//   - equal_fn gets the probe key first and a stored key second, and only
//     for a stored key of the probe's strengthened hash.
// After every growth, every 16 operations (256 once the table is past 1543
// buckets) and at the end, the chains are
// walked through hashtable_private.h: every entry lies in bucket
// hash_value % bucket_count, its hash_value is the key's strengthened hash,
// entry_count equals the chain total, bucket_count is the prime at
// prime_index and load_limit belongs to it, and entry_count exceeds
// load_limit only after a growth was refused or failed.
//
// The binary links the build of the table whose heap calls come here, so
// that the input can make a chosen allocation of the table fail (entry, bucket array, resize):
// failed inserts must change nothing, failed growth must leave a usable table.
//
// Input: byte 0 picks the caller's hash function (bits 0-1: good, 4 values,
// constant 0, identity), whether destroy frees the values (bit 2) and a
// pooled table driven through the hashed operations (bit 3); byte 1 the
// minimum size; then operations of two bytes each (op,
// argument): insert, insert many new keys at once, search, remove, count,
// make the next allocation or resize fail.
#include "hashtable.h"
#include "hashtable_private.h"
#include "heap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

extern "C" {

// Allocation faults, armed by the input, for calls made inside the table only.
static bool inside_table = false;  // a table operation is running
static int fail_malloc_in = 0;     // the table's n-th malloc from now fails; 0: none
static int fail_realloc_in = 0;    // the table's n-th realloc from now fails; 0: none

void *heap_malloc(size_t size)
{
    if (inside_table && fail_malloc_in > 0 && --fail_malloc_in == 0)
        return nullptr;
    return malloc(size);
}

void *heap_realloc(void *ptr, size_t size)
{
    if (inside_table && fail_realloc_in > 0 && --fail_realloc_in == 0)
        return nullptr;
    return realloc(ptr, size);
}

void heap_free(void *ptr) { free(ptr); }
}

namespace {

// The 26 bucket counts the table grows through, in order.
const uint32_t kPrimes[26] = {53u,        97u,        193u,       389u,       769u,       1543u,     3079u,
                              6151u,      12289u,     24593u,     49157u,     98317u,     196613u,   393241u,
                              786433u,    1572869u,   3145739u,   6291469u,   12582917u,  25165843u, 50331653u,
                              100663319u, 201326611u, 402653189u, 805306457u, 1610612741u};

[[noreturn]] void violation(const char *what, unsigned step)
{
    fprintf(stderr, "fuzz_hashtable: VIOLATION at operation %u: %s\n", step, what);
    __builtin_trap();
}

#define CHECK(cond, what)            \
    do {                             \
        if (!(cond))                 \
            violation((what), step); \
    } while (0)

// A key is a heap block holding its number; the table owns it once inserted.
struct Key {
    uint32_t id;
};

int hash_mode = 0;
uint32_t key_hash(void *k)
{
    uint32_t id = static_cast<Key *>(k)->id;
    switch (hash_mode) {
    case 0:
        return id * 2654435761u;
    case 1:
        return id % 4;
    case 2:
        return 0;
    default:
        return id;
    }
}

std::set<const void *> stored_keys;  // key blocks the table holds
const void *probe_key = nullptr;     // the probe of the search or removal in progress
bool equal_args_ok = true;

struct hashtable *table = nullptr;  // the table under test, for key_equal

int key_equal(void *probe, void *stored)
{
    if (probe != probe_key || stored_keys.count(stored) == 0 || hash(table, probe) != hash(table, stored))
        equal_args_ok = false;
    return static_cast<Key *>(probe)->id == static_cast<Key *>(stored)->id;
}

struct Value {
    uint32_t serial;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return -1;
    unsigned step = 0;
    hash_mode = data[0] & 3;
    // Bit 3: a pooled table, driven through the operations that take a
    // key's hash; its keys and values are pieces of its pool.
    const bool pooled = data[0] & 8;
    static const uint32_t min_sizes[8] = {16, 0, 52, 53, 96, 97, 1000, 5000};
    uint32_t min_size = min_sizes[data[1] & 7];
    fail_malloc_in = fail_realloc_in = 0;
    stored_keys.clear();

    inside_table = true;
    struct hashtable *h = pooled ? create_hashtable_pooled(min_size, key_hash, key_equal)
                                 : create_hashtable(min_size, key_hash, key_equal);
    inside_table = false;
    CHECK(h != nullptr, "create_hashtable failed");
    table = h;
    uint32_t first_prime = 0;
    while (kPrimes[first_prime] <= min_size)
        first_prime++;
    CHECK(h->prime_index == first_prime && h->bucket_count == kPrimes[first_prime], "first size");

    std::map<uint32_t, std::vector<Value *>> model;  // key -> values stored, oldest first
    size_t total = 0;
    uint32_t next_new_key = 1000, serial = 0;
    bool growth_missed = false;  // a growth was refused or failed since the limit was last kept
    std::map<uint32_t, Value *> last_insert;  // key -> value inserted last, while no growth since

    auto check_chains = [&]() {
        CHECK(h->prime_index < 26 && h->bucket_count == kPrimes[h->prime_index], "bucket_count is not primes[prime_index]");
        CHECK(h->load_limit == hashtable_load_limit(h->bucket_count), "load_limit does not belong to bucket_count");
        size_t chained = 0;
        for (uint32_t b = 0; b < h->bucket_count; b++)
            for (struct hashtable_entry *e = h->buckets[b]; e != nullptr; e = e->next) {
                CHECK(e->hash_value % h->bucket_count == b, "entry outside its bucket");
                CHECK(e->hash_value == hash(h, e->key), "stored hash differs from the key's");
                CHECK(stored_keys.count(e->key) == 1, "entry with an unknown key");
                chained++;
                CHECK(chained <= total, "more entries in the chains than inserted");
            }
        CHECK(chained == total && h->entry_count == total, "entry_count differs from the chain total");
        CHECK(h->entry_count <= h->load_limit || growth_missed, "over the load limit without a failed growth");
    };

    auto insert = [&](uint32_t id) {
        uint32_t buckets = h->bucket_count;
        uint32_t count = h->entry_count;
        Key *k;
        Value *v;
        if (pooled) {
            inside_table = true;
            k = static_cast<Key *>(hashtable_pool_alloc(h, sizeof(Key), alignof(Key)));
            v = static_cast<Value *>(hashtable_pool_alloc(h, sizeof(Value), alignof(Value)));
            inside_table = false;
            CHECK(h->entry_count == count && h->bucket_count == buckets, "a pool piece changed the table");
            if (k == nullptr || v == nullptr)
                return;
        } else {
            k = static_cast<Key *>(malloc(sizeof(Key)));
            v = static_cast<Value *>(malloc(sizeof(Value)));
        }
        k->id = id;
        v->serial = serial++;
        bool growth_due = count + 1 > h->load_limit;
        inside_table = true;
        int r = pooled ? hashtable_insert_hashed(h, k, v, hashtable_key_hash(h, k)) : hashtable_insert(h, k, v);
        inside_table = false;
        bool grew = h->bucket_count != buckets;
        CHECK(!grew || h->bucket_count == kPrimes[h->prime_index], "growth to a size not in the sequence");
        CHECK(!grew || growth_due, "growth below the load limit");
        if (growth_due && !grew)
            growth_missed = true;
        if (grew) {
            last_insert.clear();
            if (h->entry_count <= h->load_limit)
                growth_missed = false;
        }
        if (r == 0) {
            CHECK(h->entry_count == count, "a failed insert changed the count");
            if (!pooled) {
                free(k);
                free(v);
            }
        } else {
            CHECK(h->entry_count == count + 1, "an insert did not raise the count by one");
            stored_keys.insert(k);
            model[id].push_back(v);
            total++;
            last_insert[id] = v;
        }
        if (grew)
            check_chains();
    };

    auto probe = [&](uint32_t id, bool remove) {
        Key k{id};
        // The entry a search must find: the first of its chain with the
        // key's strengthened hash and an equal key.
        struct hashtable_entry *expected = nullptr;
        uint32_t hv = hash(h, &k);
        for (struct hashtable_entry *e = h->buckets[hv % h->bucket_count]; e != nullptr && !expected; e = e->next)
            if (e->hash_value == hv && static_cast<Key *>(e->key)->id == id)
                expected = e;
        const void *expected_key = expected ? expected->key : nullptr;
        void *expected_value = expected ? expected->value : nullptr;
        probe_key = &k;
        equal_args_ok = true;
        inside_table = true;
        Value *v = static_cast<Value *>(remove   ? hashtable_remove(h, &k)
                                        : pooled ? hashtable_search_hashed(h, &k, hashtable_key_hash(h, &k))
                                                 : hashtable_search(h, &k));
        inside_table = false;
        probe_key = nullptr;
        CHECK(equal_args_ok, "equal_fn called with other than (probe key, stored key of the same hash)");
        CHECK(v == expected_value, "not the first matching entry of the chain");
        auto it = model.find(id);
        if (it == model.end() || it->second.empty()) {
            CHECK(v == nullptr, "found a key that is not stored");
            return;
        }
        std::vector<Value *> &vs = it->second;
        CHECK(v != nullptr, "missed a stored key");
        auto pos = std::find(vs.begin(), vs.end(), v);
        CHECK(pos != vs.end(), "found a value not stored under the key");
        auto last = last_insert.find(id);
        if (last != last_insert.end())
            CHECK(v == last->second, "the latest insert of the key is not the one found");
        if (remove) {
            vs.erase(pos);
            total--;
            if (!pooled)
                free(v);
            last_insert.erase(id);
            stored_keys.erase(expected_key);
            CHECK(h->entry_count == total, "a removal did not lower the count by one");
        }
    };

    for (size_t i = 2; i + 1 < size; i += 2, step++) {
        uint8_t op = data[i], arg = data[i + 1];
        switch (op % 8) {
        case 0:
        case 1:  // insert a key out of 64, so that keys repeat
            insert(arg % 64);
            break;
        case 2:  // insert many keys never used before, to grow the table
            for (unsigned n = 0; n < arg * 2u && total < 20000; n++)
                insert(next_new_key++);
            break;
        case 3:
        case 4:
            probe(arg % 64, false);
            break;
        case 5:
            probe(arg % 64, true);
            break;
        case 6: {
            // Prefetching keys present and absent changes nothing the
            // model or the chain check can see.
            Key run[40];
            void *keys[40];
            for (unsigned k = 0; k < 40; k++) {
                run[k] = Key{(arg + k * 3) % 80};
                keys[k] = &run[k];
            }
            uint32_t hashes[40];
            for (unsigned k = 0; k < 40; k++)
                hashes[k] = hashtable_key_hash(h, keys[k]);
            inside_table = true;
            if (pooled)
                hashtable_prefetch_hashed(h, hashes, arg % 41);
            else
                hashtable_prefetch(h, keys, arg % 41);
            inside_table = false;
            uint32_t c = hashtable_count(h);
            CHECK(c == total, "hashtable_count differs from the model");
            break;
        }
        default:  // make the table's ((arg & 127) + 1)-th malloc (realloc with bit 7) from now fail
            if (arg & 128)
                fail_realloc_in = (arg & 127) + 1;
            else
                fail_malloc_in = (arg & 127) + 1;
            break;
        }
        if (step % (h->bucket_count <= 1543 ? 16 : 256) == 0)
            check_chains();
    }
    check_chains();
    fail_malloc_in = fail_realloc_in = 0;

    // Destroy: keys always, values when asked (a pooled table's go with its
    // chunks); LeakSanitizer sees the rest.
    bool free_values = data[0] & 4;
    if (!free_values && !pooled)
        for (auto &kv : model)
            for (Value *v : kv.second)
                free(v);
    hashtable_destroy(h, free_values ? 1 : 0);
    stored_keys.clear();
    return 0;
}
