/*
 * keyhash.cpp - the data key lookup table's hash: SipHash-2-4 of a key text
 * under a 16-byte key drawn for every run from the system's random source.
 */
#include "keyhash.h"
#include "os.h"

#include <stdint.h>
#include <string.h>

/* The run's key. A data table is outside input, and under a fixed hash it
 * could be built so that all its keys share one chain; unknown to whoever
 * made the table, the key rules that out. Hash values never leave the run. */
static unsigned char hashKey[16];

static inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

/* Eight bytes as a little-endian number. */
static inline uint64_t load64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

#define SIPROUND                                                                                  \
    do {                                                                                          \
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);                                 \
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;                                                    \
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;                                                    \
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);                                 \
    } while (0)

uint64_t siphash24(const unsigned char key[16], const void *data, size_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    uint64_t k0 = load64(key), k1 = load64(key + 8);
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    size_t blocks = len / 8;
    for (size_t i = 0; i < blocks; i++, p += 8) {
        uint64_t m = load64(p);
        v3 ^= m;
        SIPROUND;
        SIPROUND;
        v0 ^= m;
    }
    /* The last block: the remaining bytes, the length's low byte on top. */
    unsigned char last[8] = {0};
    memcpy(last, p, len % 8);
    uint64_t b = load64(last) | (uint64_t)len << 56;
    v3 ^= b;
    SIPROUND;
    SIPROUND;
    v0 ^= b;
    v2 ^= 0xff;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t keyhash(void *key)
{
    const char *text = (const char *)key;
    uint64_t h = siphash24(hashKey, text, strlen(text));
    return (uint32_t)(h ^ (h >> 32));
}

/* Draws a new hashKey from the system's random source. Should that give
 * nothing, the clock, the process number and an address stand in: weaker,
 * but still unknown to whoever made the table. */
void keyhash_seed(void)
{
    if (os_random(hashKey, sizeof hashKey))
        return;
    uint64_t mix[4];
    os_weak_seed(mix);
    mix[3] = (uint64_t)(uintptr_t)&mix;
    static const unsigned char zero[16] = {0};
    uint64_t a = siphash24(zero, mix, sizeof mix), b = siphash24(zero, &a, sizeof a);
    memcpy(hashKey, &a, 8);
    memcpy(hashKey + 8, &b, 8);
}
