// Tests of the hash table module.
//
// The tests link a build of the module whose heap calls go through the
// heap_* functions (heap.h), defined below as a spy.
// While armed it counts the module's calls, logs sizes and freed pointers,
// and can make a chosen call fail; unarmed it only passes the call on.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hashtable.h"
#include "hashtable_private.h"
#include "heap.h"

extern "C" {
int hashtable_c_roundtrip(void);  // tests/hashtable_c_test.c
}

namespace {

const unsigned kLogSize = 256;

struct HeapSpy {
    bool armed;
    unsigned mallocs;            // malloc calls while armed, failed ones included
    unsigned reallocs;
    unsigned frees;              // free calls with a non-null pointer
    unsigned fail_malloc_at;     // 1-based malloc call to fail; 0 fails none
    unsigned fail_realloc_at;    // 1-based realloc call to fail; 0 fails none
    size_t fail_malloc_from;     // fail every malloc of at least this size; 0 off
    size_t realloc_old_bytes;    // non-zero: realloc moves the block, keeps this
                                 // many bytes and fills the rest with garbage
    size_t malloc_size[kLogSize];
    void *malloc_result[kLogSize];
    size_t realloc_size[kLogSize];
    void *realloc_ptr[kLogSize];
    void *freed[kLogSize];
};

HeapSpy spy;

void spy_reset() { std::memset(&spy, 0, sizeof spy); }

}  // namespace

extern "C" {

void *heap_malloc(size_t size)
{
    if (!spy.armed)
        return std::malloc(size);
    unsigned n = ++spy.mallocs;
    void *p = nullptr;
    bool fail = n == spy.fail_malloc_at ||
                (spy.fail_malloc_from != 0 && size >= spy.fail_malloc_from);
    if (!fail)
        p = std::malloc(size);
    if (n <= kLogSize) {
        spy.malloc_size[n - 1] = size;
        spy.malloc_result[n - 1] = p;
    }
    return p;
}

void *heap_realloc(void *ptr, size_t size)
{
    if (!spy.armed)
        return std::realloc(ptr, size);
    unsigned n = ++spy.reallocs;
    if (n <= kLogSize) {
        spy.realloc_size[n - 1] = size;
        spy.realloc_ptr[n - 1] = ptr;
    }
    if (n == spy.fail_realloc_at)
        return nullptr;
    if (spy.realloc_old_bytes == 0 || ptr == nullptr || size < spy.realloc_old_bytes)
        return std::realloc(ptr, size);
    // A resize that always moves and leaves the added bytes indeterminate, as
    // realloc is allowed to: a caller that keeps the old pointer or reads an
    // added slot before setting it trips over it.
    void *p = std::malloc(size);
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, ptr, spy.realloc_old_bytes);
    std::memset(static_cast<char *>(p) + spy.realloc_old_bytes, 0xA5,
                size - spy.realloc_old_bytes);
    std::free(ptr);
    return p;
}

void heap_free(void *ptr)
{
    if (spy.armed && ptr != nullptr) {
        unsigned n = ++spy.frees;
        if (n <= kLogSize)
            spy.freed[n - 1] = ptr;
    }
    std::free(ptr);
}

}  // extern "C"

namespace {

// The size table: bucket count and load limit at each prime_index.
struct SizeRow {
    uint32_t bucket_count;
    uint32_t load_limit;
};

const SizeRow kSizes[26] = {
    {53u, 35u},
    {97u, 64u},
    {193u, 126u},
    {389u, 253u},
    {769u, 500u},
    {1543u, 1003u},
    {3079u, 2002u},
    {6151u, 3999u},
    {12289u, 7988u},
    {24593u, 15986u},
    {49157u, 31953u},
    {98317u, 63907u},
    {196613u, 127799u},
    {393241u, 255607u},
    {786433u, 511182u},
    {1572869u, 1022365u},
    {3145739u, 2044731u},
    {6291469u, 4089455u},
    {12582917u, 8178896u},
    {25165843u, 16357798u},
    {50331653u, 32715572u},
    {100663319u, 65431156u},
    {201326611u, 130862288u},
    {402653189u, 261724560u},
    {805306457u, 523449152u},
    {1610612741u, 1046898240u},
};

// Keys carry the caller's hash and an identity; equality compares identities
// only, so two keys with one hash can still differ.
struct Key {
    uint32_t hash;
    uint32_t id;
};

struct FnCalls {
    unsigned hash_calls;
    unsigned equal_calls;
    void *equal_first;   // arguments of the latest equal_fn call
    void *equal_second;
};

FnCalls calls;

uint32_t key_hash(void *key)
{
    ++calls.hash_calls;
    return static_cast<Key *>(key)->hash;
}

int key_equal(void *probe, void *stored)
{
    ++calls.equal_calls;
    calls.equal_first = probe;
    calls.equal_second = stored;
    return static_cast<Key *>(probe)->id == static_cast<Key *>(stored)->id;
}

Key *new_key(uint32_t hash, uint32_t id)
{
    Key *k = static_cast<Key *>(std::malloc(sizeof(Key)));
    k->hash = hash;
    k->id = id;
    return k;
}

// Values are addresses in this array; only the destroy test uses heap values.
int value_slot[2048];
void *value_of(uint32_t i) { return &value_slot[i]; }

bool chain_contains(struct hashtable *h, uint32_t bucket, void *key)
{
    for (hashtable_entry *e = h->buckets[bucket]; e != nullptr; e = e->next)
        if (e->key == key)
            return true;
    return false;
}

// Every entry lies in the bucket of its stored hash, the stored hash is the
// key's strengthened hash, and the chains hold entry_count entries.
::testing::AssertionResult layout_is_sound(struct hashtable *h)
{
    uint32_t seen = 0;
    for (uint32_t b = 0; b < h->bucket_count; b++) {
        for (hashtable_entry *e = h->buckets[b]; e != nullptr; e = e->next) {
            if (e->hash_value % h->bucket_count != b)
                return ::testing::AssertionFailure()
                       << "entry with hash " << e->hash_value << " in bucket " << b;
            if (e->hash_value != hash(h, e->key))
                return ::testing::AssertionFailure() << "stale stored hash in bucket " << b;
            ++seen;
        }
    }
    if (seen != h->entry_count)
        return ::testing::AssertionFailure()
               << seen << " entries in chains, entry_count " << h->entry_count;
    return ::testing::AssertionSuccess();
}

class HashtableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        spy_reset();
        std::memset(&calls, 0, sizeof calls);
    }
    void TearDown() override { spy.armed = false; }

    // Starts counting from zero with the given failures set by the caller.
    void arm()
    {
        spy_reset();
        spy.armed = true;
    }
    void disarm() { spy.armed = false; }

    bool was_freed(void *p) const
    {
        for (unsigned i = 0; i < spy.frees && i < kLogSize; i++)
            if (spy.freed[i] == p)
                return true;
        return false;
    }

    // Inserts keys first..last-1 (caller hash = id), values from value_slot.
    void fill(struct hashtable *h, Key **keys, uint32_t first, uint32_t last)
    {
        for (uint32_t i = first; i < last; i++) {
            keys[i] = new_key(i, i);
            ASSERT_NE(0, hashtable_insert(h, keys[i], value_of(i))) << "insert " << i;
        }
    }

    ::testing::AssertionResult all_found(struct hashtable *h, Key **keys, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            Key probe = *keys[i];
            if (hashtable_search(h, &probe) != value_of(i))
                return ::testing::AssertionFailure() << "key " << i << " not found";
        }
        return ::testing::AssertionSuccess();
    }
};

using Sizes = HashtableTest;
using Create = HashtableTest;
using Hash = HashtableTest;
using Growth = HashtableTest;
using ChainOrder = HashtableTest;
using Ops = HashtableTest;
using Destroy = HashtableTest;
using Failure = HashtableTest;

// ---------------------------------------------------------------------------
// Sizes and creation

TEST_F(Sizes, ConstantsAreExact)
{
    EXPECT_EQ(26u, prime_table_length);
    EXPECT_EQ(0.64999997615814208984375, static_cast<double>(max_load_factor));
}

// Each row's bucket count is what create_hashtable asks for when min_size is
// the row's bucket count minus one (strictly greater wins) and when it is the
// previous row's count; the bucket array allocation is made to fail, so no
// large array is ever allocated. The load limit comes from the module's own
// single-precision arithmetic.
TEST_F(Sizes, AllTwentySixRowsFromModuleArithmetic)
{
    for (uint32_t i = 0; i < 26; i++) {
        SCOPED_TRACE(i);
        const SizeRow &row = kSizes[i];
        EXPECT_EQ(row.load_limit, hashtable_load_limit(row.bucket_count));

        const uint32_t min_sizes[2] = {i == 0 ? 0u : kSizes[i - 1].bucket_count,
                                       row.bucket_count - 1};
        for (uint32_t min_size : min_sizes) {
            if (min_size > (1u << 30))
                continue;  // refused, see MinSizeBoundaries
            SCOPED_TRACE(min_size);
            arm();
            spy.fail_malloc_at = 2;  // the bucket array
            EXPECT_EQ(nullptr, create_hashtable(min_size, key_hash, key_equal));
            disarm();
            ASSERT_EQ(2u, spy.mallocs);
            EXPECT_EQ(sizeof(void *) * row.bucket_count, spy.malloc_size[1]);
        }
    }
}

// hashtable_min_size_holding picks the smallest row whose load limit takes
// the entries: at each row's limit that row, one entry more the next row;
// past the largest accepted row's limit, the largest min_size accepted.
TEST_F(Sizes, MinSizeHoldingPicksTheSmallestRowThatNeverGrows)
{
    EXPECT_EQ(52u, hashtable_min_size_holding(0));
    for (uint32_t i = 0; i + 1 < 26; i++) {
        SCOPED_TRACE(i);
        const uint32_t limit = kSizes[i].load_limit;
        const uint32_t at = hashtable_min_size_holding(limit);
        const uint32_t above = hashtable_min_size_holding(limit + 1);
        if (kSizes[i].bucket_count - 1 > (1u << 30)) {
            EXPECT_EQ(1u << 30, at);
            continue;
        }
        EXPECT_EQ(kSizes[i].bucket_count - 1, at);
        EXPECT_EQ(std::min(kSizes[i + 1].bucket_count - 1, 1u << 30), above);
    }
    EXPECT_EQ(1u << 30, hashtable_min_size_holding(UINT32_MAX));
    // A table made for n entries takes them all without a second bucket array.
    const uint32_t n = kSizes[3].load_limit + 1;
    struct hashtable *h = create_hashtable_pooled(hashtable_min_size_holding(n), key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    std::vector<Key> keys(n);
    arm();
    for (uint32_t k = 0; k < n; k++) {
        keys[k].hash = k * 2654435761u;
        keys[k].id = k;
        ASSERT_NE(0, hashtable_insert(h, &keys[k], &keys[k]));
    }
    disarm();
    EXPECT_EQ(kSizes[4].bucket_count, h->bucket_count);
    for (uint32_t m = 0; m < spy.mallocs && m < kLogSize; m++)
        EXPECT_NE(sizeof(void *) * kSizes[5].bucket_count, spy.malloc_size[m]);
    hashtable_destroy(h, 0);
}

// For the smaller sizes, a real table records the row in full.
TEST_F(Sizes, CreatedTableRecordsItsRow)
{
    for (uint32_t i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        struct hashtable *h =
            create_hashtable(kSizes[i].bucket_count - 1, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(kSizes[i].bucket_count, h->bucket_count);
        EXPECT_EQ(kSizes[i].load_limit, h->load_limit);
        EXPECT_EQ(i, h->prime_index);
        EXPECT_EQ(0u, h->entry_count);
        EXPECT_EQ(0u, hashtable_count(h));
        for (uint32_t b = 0; b < h->bucket_count; b++)
            ASSERT_EQ(nullptr, h->buckets[b]) << "bucket " << b;
        hashtable_destroy(h, 0);
    }
}

TEST_F(Create, MinSizeBoundaries)
{
    struct Case {
        uint32_t min_size;
        uint32_t bucket_count;
        uint32_t prime_index;
        uint32_t load_limit;
    };
    const Case cases[] = {
        {0u, 53u, 0u, 35u},
        {16u, 53u, 0u, 35u},
        {52u, 53u, 0u, 35u},
        {53u, 97u, 1u, 64u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.min_size);
        struct hashtable *h = create_hashtable(c.min_size, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(c.bucket_count, h->bucket_count);
        EXPECT_EQ(c.prime_index, h->prime_index);
        EXPECT_EQ(c.load_limit, h->load_limit);
        EXPECT_EQ(key_hash, h->hash_fn);
        EXPECT_EQ(key_equal, h->equal_fn);
        hashtable_destroy(h, 0);
    }

    // 2^30 is accepted and asks for the largest array (made to fail here).
    arm();
    spy.fail_malloc_at = 2;
    EXPECT_EQ(nullptr, create_hashtable(1u << 30, key_hash, key_equal));
    disarm();
    ASSERT_EQ(2u, spy.mallocs);
    EXPECT_EQ(sizeof(void *) * 1610612741u, spy.malloc_size[1]);

    // Above 2^30 is refused before any allocation.
    for (uint32_t min_size : {(1u << 30) + 1u, UINT32_MAX}) {
        arm();
        EXPECT_EQ(nullptr, create_hashtable(min_size, key_hash, key_equal)) << min_size;
        disarm();
        EXPECT_EQ(0u, spy.mallocs);
    }
}

// ---------------------------------------------------------------------------
// Strengthening and bucket index

TEST_F(Hash, StrengthensCallerHash)
{
    struct Case {
        uint32_t caller;
        uint32_t strengthened;
    };
    const Case cases[] = {
        {0u, 0u},
        {1u, 4234006247u},
        {2u, 4177239502u},
        {12345u, 1457493175u},
        {0xFFFFFFFFu, 4040818646u},
    };
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    for (const Case &c : cases) {
        Key k = {c.caller, 0};
        calls.hash_calls = 0;
        EXPECT_EQ(c.strengthened, hash(h, &k)) << c.caller;
        EXPECT_EQ(1u, calls.hash_calls);
    }
    hashtable_destroy(h, 0);
}

// Unsigned remainder: values above INT32_MAX must not go negative.
TEST_F(Hash, IndexForIsUnsignedRemainder)
{
    EXPECT_EQ(0u, indexFor(53u, 0u));
    EXPECT_EQ(0u, indexFor(1610612741u, 0u));
    EXPECT_EQ(17u, indexFor(53u, 4234006247u));
    EXPECT_EQ(91u, indexFor(97u, 4234006247u));
    EXPECT_EQ(41u, indexFor(53u, 0xFFFFFFFFu));
    EXPECT_EQ(536870907u, indexFor(1610612741u, 2147483648u));
}

// ---------------------------------------------------------------------------
// Growth

// Inserts 1003 keys into a table made with min_size 16, once with every growth
// on the primary path and once with every new bucket array refused, so that
// each growth goes through realloc and redistributes in place; that resize
// moves the array and fills the added slots with garbage. The size must
// change only at the listed inserts, before that insert's entry is placed;
// after each growth every entry is in its bucket (so every added bucket that
// got no entry is empty) and is found again, and growth never calls hash_fn.
TEST_F(Growth, GrowsAtEachLoadLimit)
{
    struct Step {
        uint32_t insert;  // 1-based number of the growing insert
        uint32_t before;
        uint32_t after;
        uint32_t prime_index;
    };
    const Step steps[] = {
        {36, 53, 97, 1}, {65, 97, 193, 2}, {127, 193, 389, 3},
        {254, 389, 769, 4}, {501, 769, 1543, 5},
    };
    const uint32_t n = 1003;  // the 1004th insert would grow again
    static Key *keys[n];

    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback path" : "primary path");
        struct hashtable *h = create_hashtable(16, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        uint32_t expected = 53;
        unsigned next_step = 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t number = i + 1;
            ASSERT_EQ(expected, h->bucket_count) << "before insert " << number;
            const bool grows = next_step < 5 && steps[next_step].insert == number;
            keys[i] = new_key(i * 2654435761u, i);
            struct hashtable_entry **old_buckets = h->buckets;
            arm();
            if (fallback) {
                spy.fail_malloc_from = 53 * sizeof(void *);  // any bucket array
                spy.realloc_old_bytes = h->bucket_count * sizeof(void *);
            }
            calls.hash_calls = 0;
            ASSERT_EQ(-1, hashtable_insert(h, keys[i], value_of(i)));
            disarm();
            EXPECT_EQ(1u, calls.hash_calls) << "insert " << number;
            if (!grows) {
                ASSERT_EQ(expected, h->bucket_count) << "after insert " << number;
                ASSERT_EQ(0u, spy.reallocs) << "insert " << number;
                continue;
            }
            SCOPED_TRACE(number);
            const Step &s = steps[next_step++];
            EXPECT_EQ(s.before, expected);
            if (fallback) {
                EXPECT_EQ(1u, spy.reallocs);
                EXPECT_EQ(static_cast<void *>(old_buckets), spy.realloc_ptr[0]);
                EXPECT_EQ(s.after * sizeof(void *), spy.realloc_size[0]);
                EXPECT_NE(old_buckets, h->buckets);  // the moved array is used
            } else {
                EXPECT_EQ(0u, spy.reallocs);
            }
            ASSERT_EQ(s.after, h->bucket_count);
            EXPECT_EQ(s.prime_index, h->prime_index);
            EXPECT_EQ(kSizes[s.prime_index].load_limit, h->load_limit);
            EXPECT_EQ(number, hashtable_count(h));
            // The growing insert's own entry was placed by the new size.
            EXPECT_TRUE(chain_contains(h, hash(h, keys[i]) % s.after, keys[i]));
            EXPECT_TRUE(layout_is_sound(h));
            EXPECT_TRUE(all_found(h, keys, number));
            expected = s.after;
        }
        EXPECT_EQ(5u, next_step);
        hashtable_destroy(h, 0);
    }
}

// ---------------------------------------------------------------------------
// Chain order with two equal keys (same caller hash 0, so bucket 0 at every
// size). Without growth the later entry heads the chain; a primary-path
// growth reverses the pair; a fallback-path growth keeps entries that stay in
// their bucket in order. Removal takes the entry that search finds.

TEST_F(ChainOrder, EqualKeysFirstFoundAndRemoved)
{
    enum Growth { kNone, kPrimary, kFallback };
    struct Case {
        const char *name;
        Growth growth;
        uint32_t first_found;  // id of the value search returns: 1 first, 2 second
    };
    const Case cases[] = {
        {"no growth", kNone, 2},
        {"primary growth", kPrimary, 1},
        {"fallback growth", kFallback, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct hashtable *h = create_hashtable(16, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        int first = 0, second = 0;
        ASSERT_EQ(-1, hashtable_insert(h, new_key(0, 7), &first));
        ASSERT_EQ(-1, hashtable_insert(h, new_key(0, 7), &second));
        EXPECT_EQ(2u, hashtable_count(h));
        if (c.growth != kNone) {
            for (uint32_t i = 0; i < 33; i++)
                ASSERT_EQ(-1, hashtable_insert(h, new_key(i + 1, 100 + i), value_of(i)));
            Key *last = new_key(99, 200);  // the 36th insert grows the table
            if (c.growth == kFallback) {
                arm();
                spy.fail_malloc_at = 1;  // the new bucket array
            }
            ASSERT_EQ(-1, hashtable_insert(h, last, value_of(99)));
            disarm();
            ASSERT_EQ(97u, h->bucket_count);
            EXPECT_EQ(c.growth == kFallback ? 1u : 0u, spy.reallocs);
        }
        Key probe = {0, 7};
        void *found = c.first_found == 1 ? &first : &second;
        void *other = c.first_found == 1 ? &second : &first;
        EXPECT_EQ(found, hashtable_search(h, &probe));
        uint32_t count = hashtable_count(h);
        EXPECT_EQ(found, hashtable_remove(h, &probe));
        EXPECT_EQ(count - 1, hashtable_count(h));
        EXPECT_EQ(other, hashtable_search(h, &probe));
        EXPECT_EQ(other, hashtable_remove(h, &probe));
        EXPECT_EQ(nullptr, hashtable_search(h, &probe));
        hashtable_destroy(h, 0);
    }
}

// ---------------------------------------------------------------------------
// Search, removal and count

TEST_F(Ops, CountFollowsInsertsAndRemovals)
{
    Key *keys[10];
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    fill(h, keys, 0, 10);
    EXPECT_EQ(10u, hashtable_count(h));

    for (uint32_t i : {2u, 5u, 9u}) {
        Key probe = {i, i};
        EXPECT_EQ(value_of(i), hashtable_remove(h, &probe));
        EXPECT_EQ(nullptr, hashtable_search(h, &probe));
    }
    EXPECT_EQ(7u, hashtable_count(h));

    // Absent keys: never stored, already removed, same hash but other id.
    Key absent[] = {{500, 500}, {5, 5}, {3, 77}};
    for (Key &probe : absent)
        EXPECT_EQ(nullptr, hashtable_remove(h, &probe));
    EXPECT_EQ(7u, hashtable_count(h));

    // A failed insert changes nothing.
    Key *k = new_key(11, 11);
    arm();
    spy.fail_malloc_at = 1;
    EXPECT_EQ(0, hashtable_insert(h, k, value_of(11)));
    disarm();
    EXPECT_EQ(7u, hashtable_count(h));
    std::free(k);
    hashtable_destroy(h, 0);
}

// Three entries in one chain, removed in every order: each removal unlinks the
// right entry wherever it stands, frees the stored key (not the probe) and
// leaves the others findable.
TEST_F(Ops, RemoveUnlinksAtEveryChainPosition)
{
    const uint32_t orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                   {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto &order : orders) {
        SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
        struct hashtable *h = create_hashtable(16, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        Key *keys[3];
        for (uint32_t i = 0; i < 3; i++) {
            keys[i] = new_key(42, i);
            ASSERT_EQ(-1, hashtable_insert(h, keys[i], value_of(i)));
        }
        const uint32_t bucket = hash(h, keys[0]) % 53;
        bool present[3] = {true, true, true};
        for (uint32_t r = 0; r < 3; r++) {
            const uint32_t victim = order[r];
            Key probe = {42, victim};
            arm();
            EXPECT_EQ(value_of(victim), hashtable_remove(h, &probe));
            disarm();
            EXPECT_EQ(2u, spy.frees);  // stored key and entry
            EXPECT_TRUE(was_freed(keys[victim]));
            EXPECT_FALSE(was_freed(&probe));
            present[victim] = false;
            EXPECT_EQ(2u - r, hashtable_count(h));
            for (uint32_t i = 0; i < 3; i++) {
                Key other = {42, i};
                EXPECT_EQ(present[i] ? value_of(i) : nullptr, hashtable_search(h, &other))
                    << "key " << i;
            }
        }
        EXPECT_EQ(nullptr, h->buckets[bucket]);
        hashtable_destroy(h, 0);
    }
}

TEST_F(Ops, SearchInEmptyTableNeverCallsEqual)
{
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    for (uint32_t caller : {0u, 1u, 12345u}) {
        Key probe = {caller, caller};
        EXPECT_EQ(nullptr, hashtable_search(h, &probe));
        EXPECT_EQ(nullptr, hashtable_remove(h, &probe));
    }
    EXPECT_EQ(0u, calls.equal_calls);
    EXPECT_EQ(6u, calls.hash_calls);
    hashtable_destroy(h, 0);
}

// Prefetching only reads: one hash_fn call per key, no equal_fn call, no
// allocation, and every chain as it was; for runs longer than its own
// batches of keys, for keys present and absent, and for no keys at all.
TEST_F(Ops, PrefetchChangesNothing)
{
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    Key *keys[100];
    fill(h, keys, 0, 100);
    std::vector<std::vector<void *>> before(h->bucket_count);
    for (uint32_t b = 0; b < h->bucket_count; b++)
        for (hashtable_entry *e = h->buckets[b]; e != nullptr; e = e->next)
            before[b].push_back(e);
    Key probes[150];
    void *probe_keys[150];
    for (uint32_t i = 0; i < 150; i++) {
        probes[i] = {i * 7, i * 7};  // ids from 100 on are absent
        probe_keys[i] = &probes[i];
    }
    for (uint32_t count : {0u, 1u, 31u, 32u, 33u, 150u}) {
        calls = FnCalls{};
        arm();
        hashtable_prefetch(h, probe_keys, count);
        disarm();
        EXPECT_EQ(count, calls.hash_calls);
        EXPECT_EQ(0u, calls.equal_calls);
        EXPECT_EQ(0u, spy.mallocs + spy.reallocs + spy.frees);
    }
    // The same for keys of several tables: here all of one.
    std::vector<struct hashtable *> tables(150, h);
    std::vector<uint32_t> hashes(150);
    for (uint32_t i = 0; i < 150; i++)
        hashes[i] = hashtable_key_hash(h, probe_keys[i]);
    for (uint32_t count : {0u, 1u, 31u, 32u, 33u, 150u}) {
        calls = FnCalls{};
        arm();
        hashtable_prefetch_each(tables.data(), hashes.data(), count);
        disarm();
        EXPECT_EQ(0u, calls.hash_calls + calls.equal_calls);
        EXPECT_EQ(0u, spy.mallocs + spy.reallocs + spy.frees);
    }
    EXPECT_EQ(100u, hashtable_count(h));
    for (uint32_t b = 0; b < h->bucket_count; b++) {
        std::vector<void *> now;
        for (hashtable_entry *e = h->buckets[b]; e != nullptr; e = e->next)
            now.push_back(e);
        EXPECT_EQ(before[b], now) << "bucket " << b;
    }
    EXPECT_TRUE(all_found(h, keys, 100));
    hashtable_destroy(h, 0);
}

// Keys with one caller hash (so one strengthened hash) that equal_fn tells
// apart share a chain and are both found; equal_fn gets the probe first and
// the stored key second.
TEST_F(Ops, EqualHashUnequalKeysBothFound)
{
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    Key *a = new_key(77, 1);
    Key *b = new_key(77, 2);
    ASSERT_EQ(-1, hashtable_insert(h, a, value_of(1)));
    ASSERT_EQ(-1, hashtable_insert(h, b, value_of(2)));
    EXPECT_EQ(h->buckets[hash(h, a) % 53], h->buckets[hash(h, b) % 53]);

    Key probe_a = {77, 1}, probe_b = {77, 2};
    calls.equal_calls = 0;
    EXPECT_EQ(value_of(1), hashtable_search(h, &probe_a));
    EXPECT_EQ(2u, calls.equal_calls);  // b heads the chain and is asked first
    EXPECT_EQ(&probe_a, calls.equal_first);
    EXPECT_EQ(a, calls.equal_second);

    EXPECT_EQ(value_of(2), hashtable_search(h, &probe_b));
    EXPECT_EQ(&probe_b, calls.equal_first);
    EXPECT_EQ(b, calls.equal_second);
    hashtable_destroy(h, 0);
}

// Entries of one chain whose stored hash differs from the probe's are passed
// over without asking equal_fn.
TEST_F(Ops, EqualCalledOnlyOnEqualStoredHash)
{
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    // Find a second caller hash that shares key 1's bucket of 53.
    Key *first = new_key(1, 1);
    const uint32_t bucket = hash(h, first) % 53;
    uint32_t other = 2;
    for (;; other++) {
        Key k = {other, 0};
        if (hash(h, &k) % 53 == bucket)
            break;
    }
    Key *second = new_key(other, 2);
    ASSERT_EQ(-1, hashtable_insert(h, first, value_of(1)));
    ASSERT_EQ(-1, hashtable_insert(h, second, value_of(2)));  // now the chain head
    ASSERT_TRUE(chain_contains(h, bucket, first));
    ASSERT_TRUE(chain_contains(h, bucket, second));

    Key probe = {1, 1};
    calls.equal_calls = 0;
    EXPECT_EQ(value_of(1), hashtable_search(h, &probe));
    EXPECT_EQ(1u, calls.equal_calls);
    EXPECT_EQ(first, calls.equal_second);

    Key miss = {1, 9};  // first's hash, another identity
    calls.equal_calls = 0;
    EXPECT_EQ(nullptr, hashtable_remove(h, &miss));
    EXPECT_EQ(1u, calls.equal_calls);
    EXPECT_EQ(&miss, calls.equal_first);
    EXPECT_EQ(2u, hashtable_count(h));
    hashtable_destroy(h, 0);
}

// ---------------------------------------------------------------------------
// Destruction: every key, every value (only with free_values), every entry,
// the bucket array and the record are freed once each, and nothing else. The
// freed pointers are compared as a multiset, so the order of the frees is
// free while a missing, extra or repeated free is caught.

TEST_F(Destroy, FreesKeysEntriesAndValuesOnlyWhenAsked)
{
    for (int free_values : {0, 1}) {
        SCOPED_TRACE(free_values);
        struct hashtable *h = create_hashtable(16, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        void *values[8];
        for (uint32_t i = 0; i < 8; i++) {
            values[i] = std::malloc(16);
            // Pairs of caller hashes, so some chains hold two entries.
            ASSERT_EQ(-1, hashtable_insert(h, new_key(i / 2, i), values[i]));
        }
        std::vector<void *> expected;
        for (uint32_t b = 0; b < h->bucket_count; b++) {
            for (hashtable_entry *e = h->buckets[b]; e != nullptr; e = e->next) {
                expected.push_back(e->key);
                if (free_values)
                    expected.push_back(e->value);
                expected.push_back(e);
            }
        }
        expected.push_back(h->buckets);
        expected.push_back(h);
        ASSERT_EQ((free_values ? 3u : 2u) * 8u + 2u, expected.size());

        arm();
        hashtable_destroy(h, free_values);
        disarm();
        ASSERT_EQ(expected.size(), spy.frees);
        std::vector<void *> freed(spy.freed, spy.freed + spy.frees);
        std::sort(expected.begin(), expected.end(), std::less<void *>());
        std::sort(freed.begin(), freed.end(), std::less<void *>());
        EXPECT_EQ(expected, freed);
        EXPECT_EQ(0u, spy.mallocs + spy.reallocs);
        if (!free_values)
            for (void *v : values)
                std::free(v);
    }
}

// ---------------------------------------------------------------------------
// Allocation failures

TEST_F(Failure, CreateReleasesWhatItTook)
{
    // Record allocation fails: nothing else is tried.
    arm();
    spy.fail_malloc_at = 1;
    EXPECT_EQ(nullptr, create_hashtable(16, key_hash, key_equal));
    disarm();
    EXPECT_EQ(1u, spy.mallocs);
    EXPECT_EQ(0u, spy.frees);

    // Bucket array fails: the record is released.
    arm();
    spy.fail_malloc_at = 2;
    EXPECT_EQ(nullptr, create_hashtable(16, key_hash, key_equal));
    disarm();
    ASSERT_EQ(2u, spy.mallocs);
    EXPECT_EQ(53u * sizeof(void *), spy.malloc_size[1]);
    ASSERT_EQ(1u, spy.frees);
    EXPECT_EQ(spy.malloc_result[0], spy.freed[0]);
    EXPECT_EQ(0u, spy.reallocs);
}

// The entry allocation fails, on a plain insert and on the insert that grows
// the table: the result is 0, the count is as before, a growth made during the
// call stays, and the key is neither freed nor kept.
TEST_F(Failure, EntryAllocationFailureTakesNothing)
{
    struct Case {
        uint32_t stored;             // entries before the failing insert
        unsigned entry_malloc;       // which malloc of the insert is the entry
        uint32_t bucket_count_after;
        uint32_t prime_index_after;
    };
    const Case cases[] = {
        {10, 1, 53, 0},
        {35, 2, 97, 1},  // the 36th insert grows first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        Key *keys[40];
        struct hashtable *h = create_hashtable(16, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        fill(h, keys, 0, c.stored);
        Key *k = new_key(c.stored, c.stored);

        arm();
        spy.fail_malloc_at = c.entry_malloc;
        calls.hash_calls = 0;
        ASSERT_EQ(0, hashtable_insert(h, k, value_of(c.stored)));
        disarm();
        EXPECT_EQ(c.entry_malloc, spy.mallocs);
        EXPECT_EQ(c.stored, hashtable_count(h));
        EXPECT_EQ(c.bucket_count_after, h->bucket_count);
        EXPECT_EQ(c.prime_index_after, h->prime_index);
        EXPECT_EQ(kSizes[c.prime_index_after].load_limit, h->load_limit);
        EXPECT_FALSE(was_freed(k));
        Key probe = *k;
        EXPECT_EQ(nullptr, hashtable_search(h, &probe));
        EXPECT_TRUE(layout_is_sound(h));
        EXPECT_TRUE(all_found(h, keys, c.stored));

        // The key is still the caller's and can be handed over again.
        EXPECT_EQ(-1, hashtable_insert(h, k, value_of(c.stored)));
        EXPECT_EQ(c.stored + 1, hashtable_count(h));
        EXPECT_EQ(value_of(c.stored), hashtable_search(h, &probe));
        hashtable_destroy(h, 0);
    }
}

// Neither a new array nor a resized one can be had: the insert still adds its
// entry, the table keeps its size, and the next insert tries to grow again.
TEST_F(Failure, GrowthFailureKeepsTableAndRetries)
{
    Key *keys[40];
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    fill(h, keys, 0, 35);
    struct hashtable_entry **old_buckets = h->buckets;

    keys[35] = new_key(35, 35);
    arm();
    spy.fail_malloc_at = 1;
    spy.fail_realloc_at = 1;
    EXPECT_EQ(-1, hashtable_insert(h, keys[35], value_of(35)));
    disarm();
    ASSERT_EQ(2u, spy.mallocs);  // new array, then the entry
    EXPECT_EQ(97u * sizeof(void *), spy.malloc_size[0]);
    ASSERT_EQ(1u, spy.reallocs);
    EXPECT_EQ(static_cast<void *>(old_buckets), spy.realloc_ptr[0]);
    EXPECT_EQ(97u * sizeof(void *), spy.realloc_size[0]);
    EXPECT_EQ(0u, spy.frees);

    EXPECT_EQ(53u, h->bucket_count);
    EXPECT_EQ(0u, h->prime_index);
    EXPECT_EQ(35u, h->load_limit);
    EXPECT_EQ(old_buckets, h->buckets);
    EXPECT_EQ(36u, hashtable_count(h));
    EXPECT_TRUE(layout_is_sound(h));
    EXPECT_TRUE(all_found(h, keys, 36));

    // Still over the limit: the next insert grows.
    fill(h, keys, 36, 37);
    EXPECT_EQ(97u, h->bucket_count);
    EXPECT_EQ(1u, h->prime_index);
    EXPECT_EQ(64u, h->load_limit);
    EXPECT_TRUE(layout_is_sound(h));
    EXPECT_TRUE(all_found(h, keys, 37));
    hashtable_destroy(h, 0);
}

// A table at the last size: each insert over the limit has its growth refused
// without touching anything, and goes on succeeding. The record is a real
// table relabelled as the last size over a one-slot array; every key has
// caller hash 0, which strengthens to 0 and so uses only bucket 0 at any size.
TEST_F(Failure, LastSizeNeverGrows)
{
    struct hashtable *h = create_hashtable(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    std::free(h->buckets);
    h->buckets = static_cast<hashtable_entry **>(std::malloc(sizeof(hashtable_entry *)));
    h->buckets[0] = nullptr;
    h->bucket_count = 1610612741u;
    h->prime_index = 25;
    h->load_limit = 1046898240u;
    h->entry_count = 1046898240u;  // the next insert is over the limit

    Key *keys[3];
    for (uint32_t i = 0; i < 3; i++) {
        keys[i] = new_key(0, i);
        arm();
        EXPECT_EQ(-1, hashtable_insert(h, keys[i], value_of(i)));
        disarm();
        EXPECT_EQ(1u, spy.mallocs);  // the entry alone
        EXPECT_EQ(0u, spy.reallocs + spy.frees);
        EXPECT_EQ(1610612741u, h->bucket_count);
        EXPECT_EQ(25u, h->prime_index);
        EXPECT_EQ(1046898240u, h->load_limit);
        EXPECT_EQ(1046898241u + i, hashtable_count(h));
    }
    for (uint32_t i = 0; i < 3; i++) {
        Key probe = {0, i};
        EXPECT_EQ(value_of(i), hashtable_search(h, &probe));
    }
    h->bucket_count = 1;  // destroy walks only the one real slot
    hashtable_destroy(h, 0);
}

// ---------------------------------------------------------------------------
// C callers

TEST(CallableFromC, RoundTrip)
{
    EXPECT_EQ(0, hashtable_c_roundtrip());
}

// ---------------------------------------------------------------------------
// Pooled tables and the hashed operations

using Pooled = HashtableTest;

// A pooled table cuts entries, keys and values from chunks of its own: the
// heap sees chunks and bucket arrays only, pieces are aligned and distinct,
// removal frees nothing, and destroy gives back every block it took, once.
TEST_F(Pooled, PiecesComeFromChunksAndGoBackTogether)
{
    arm();
    struct hashtable *h = create_hashtable_pooled(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    const uint32_t n = 3000;
    std::vector<Key *> keys(n);
    for (uint32_t i = 0; i < n; i++) {
        keys[i] = static_cast<Key *>(hashtable_pool_alloc(h, sizeof(Key), alignof(Key)));
        int32_t *cell = static_cast<int32_t *>(hashtable_pool_alloc(h, sizeof(int32_t), alignof(int32_t)));
        char *odd = static_cast<char *>(hashtable_pool_alloc(h, 3, 1));  // unaligned filler
        ASSERT_TRUE(keys[i] != nullptr && cell != nullptr && odd != nullptr);
        ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(keys[i]) % alignof(Key));
        ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(cell) % alignof(int32_t));
        *keys[i] = {i, i};
        *cell = static_cast<int32_t>(i);
        std::memset(odd, 0xEE, 3);
        ASSERT_EQ(-1, hashtable_insert(h, keys[i], cell));
    }
    EXPECT_TRUE(layout_is_sound(h));
    for (uint32_t i = 0; i < n; i++) {
        Key probe = {i, i};
        int32_t *cell = static_cast<int32_t *>(hashtable_search(h, &probe));
        ASSERT_NE(nullptr, cell);
        ASSERT_EQ(static_cast<int32_t>(i), *cell) << "pieces overlap at key " << i;
    }
    for (unsigned m = 0; m < spy.mallocs && m < kLogSize; m++) {
        size_t size = spy.malloc_size[m];
        bool chunk = size > 4096 && size <= 16 + (1u << 20);
        bool buckets = size % sizeof(void *) == 0 && size / sizeof(void *) >= 53;
        EXPECT_TRUE(chunk || buckets || size == sizeof(struct hashtable)) << "malloc of " << size;
    }
    EXPECT_LT(spy.mallocs, 40u);
    unsigned frees = spy.frees;
    Key probe = {7, 7};
    EXPECT_NE(nullptr, hashtable_remove(h, &probe));
    EXPECT_EQ(nullptr, hashtable_search(h, &probe));
    EXPECT_EQ(frees, spy.frees);
    hashtable_destroy(h, 1);
    std::vector<void *> taken(spy.malloc_result, spy.malloc_result + std::min(spy.mallocs, kLogSize));
    std::vector<void *> given(spy.freed, spy.freed + std::min(spy.frees, kLogSize));
    std::sort(taken.begin(), taken.end());
    std::sort(given.begin(), given.end());
    EXPECT_EQ(taken, given);
}

// A chunk that cannot be had fails the piece, or the insert that needed it,
// and changes nothing: the table goes on as before.
TEST_F(Pooled, ChunkFailureTakesNothing)
{
    struct hashtable *h = create_hashtable_pooled(16, key_hash, key_equal);
    ASSERT_NE(nullptr, h);
    arm();
    spy.fail_malloc_at = 1;
    EXPECT_EQ(nullptr, hashtable_pool_alloc(h, 8, 8));
    Key k = {1, 1};
    arm();
    spy.fail_malloc_at = 1;
    EXPECT_EQ(0, hashtable_insert(h, &k, value_of(1)));
    EXPECT_EQ(0u, hashtable_count(h));
    EXPECT_EQ(nullptr, hashtable_search(h, &k));
    disarm();
    EXPECT_EQ(-1, hashtable_insert(h, &k, value_of(1)));
    EXPECT_EQ(value_of(1), hashtable_search(h, &k));
    hashtable_destroy(h, 0);
}

// The hashed operations take the hash that hashtable_key_hash gives and then
// behave as the plain ones, without calling hash_fn again.
TEST_F(Pooled, HashedOperationsAsThePlainOnes)
{
    for (int pooled = 0; pooled < 2; pooled++) {
        struct hashtable *h = pooled ? create_hashtable_pooled(16, key_hash, key_equal)
                                     : create_hashtable(16, key_hash, key_equal);
        ASSERT_NE(nullptr, h);
        std::vector<Key *> keys(500);
        std::vector<uint32_t> hashes(500);
        for (uint32_t i = 0; i < 500; i++) {
            keys[i] = pooled ? static_cast<Key *>(hashtable_pool_alloc(h, sizeof(Key), alignof(Key)))
                             : new_key(0, 0);
            *keys[i] = {i * 31, i};
            hashes[i] = hashtable_key_hash(h, keys[i]);
            EXPECT_EQ(hash(h, keys[i]), hashes[i]);
        }
        calls = FnCalls{};
        hashtable_prefetch_hashed(h, hashes.data(), 500);
        for (uint32_t i = 0; i < 500; i++) {
            ASSERT_EQ(nullptr, hashtable_search_hashed(h, keys[i], hashes[i]));
            ASSERT_EQ(-1, hashtable_insert_hashed(h, keys[i], value_of(i), hashes[i]));
        }
        EXPECT_EQ(0u, calls.hash_calls);
        EXPECT_TRUE(layout_is_sound(h));
        for (uint32_t i = 0; i < 500; i++) {
            Key probe = *keys[i];
            EXPECT_EQ(value_of(i), hashtable_search_hashed(h, &probe, hashes[i]));
        }
        hashtable_destroy(h, 0);
    }
}

}  // namespace
