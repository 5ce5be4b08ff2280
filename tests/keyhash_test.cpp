// The data key lookup table's hash: SipHash-2-4 under a per-run key, so that
// no data table can crowd its keys into one chain.
#include "hashtable.h"
#include "keyhash.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(KeyHash, SipHashReferenceValues)
{
    // The algorithm's published values for the key 00 01 .. 0f: the empty
    // message (the length block alone) and 00 01 .. 0e (one full block and
    // seven bytes in the last).
    unsigned char key[16], msg[15];
    for (int i = 0; i < 16; i++)
        key[i] = (unsigned char)i;
    for (int i = 0; i < 15; i++)
        msg[i] = (unsigned char)i;
    EXPECT_EQ(siphash24(key, msg, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(key, msg, 15), 0xa129ca6149be45e5ULL);
}

TEST(KeyHash, DependsOnTheRunsKeyAndOnEveryByte)
{
    char text[] = "ABCDEFGHIJKL";
    keyhash_seed();
    uint32_t first = keyhash(text);
    EXPECT_EQ(keyhash(text), first);
    text[11] = 'M';
    EXPECT_NE(keyhash(text), first);
    text[11] = 'L';
    keyhash_seed();
    EXPECT_NE(keyhash(text), first);  // a new key: equal with chance 2^-32
}

int same(void *a, void *b) { return strcmp((const char *)a, (const char *)b) == 0; }

TEST(KeyHash, KeysBuiltToCollideSpreadOverTheTable)
{
    // 4096 texts of twelve "Ez"/"FY" blocks: under h * 33 + byte they all
    // hash alike (69 * 33 + 122 = 70 * 33 + 89), so in a table keyed by
    // that hash every search would compare with every key.
    std::vector<std::string> keys;
    for (unsigned bits = 0; bits < 4096; bits++) {
        std::string k;
        for (int b = 0; b < 12; b++)
            k += (bits >> b & 1) ? "FY" : "Ez";
        keys.push_back(k);
    }
    auto multiply_add = [](const std::string &k) {
        uint32_t h = 5381;
        for (unsigned char c : k)
            h = h * 33 + c;
        return h;
    };
    for (const std::string &k : keys)
        ASSERT_EQ(multiply_add(k), multiply_add(keys[0]));

    // A pooled table, as the lookup table is: its keys are copies cut from
    // its own chunks, which go with it.
    keyhash_seed();
    hashtable *h = create_hashtable_pooled(16, keyhash, same);
    ASSERT_NE(h, nullptr);
    for (std::string &k : keys) {
        char *copy = static_cast<char *>(hashtable_pool_alloc(h, k.size() + 1, 1));
        ASSERT_NE(copy, nullptr);
        memcpy(copy, k.c_str(), k.size() + 1);
        ASSERT_NE(hashtable_insert(h, copy, &k), 0);
    }
    for (std::string &k : keys)
        EXPECT_EQ(hashtable_search(h, &k[0]), &k);
    // How many keys share the hash the table files them under: chance alone
    // makes a pair among 4096 values of 32 bits unlikely and a triple all
    // but impossible.
    std::map<uint32_t, int> sharing;
    int most = 0;
    for (std::string &k : keys)
        most = std::max(most, ++sharing[hashtable_key_hash(h, &k[0])]);
    EXPECT_LE(most, 2);
    hashtable_destroy(h, 0);
}

}  // namespace
