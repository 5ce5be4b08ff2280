/* The hash table used from C: this file is compiled as C and linked into the
   hash table tests, which call hashtable_c_roundtrip. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hashtable.h"
#include "hashtable_private.h"

int hashtable_c_roundtrip(void);

static uint32_t text_hash(void *key)
{
    const unsigned char *s = (const unsigned char *)key;
    uint32_t h = 5381;
    while (*s != '\0')
        h = h * 33u + *s++;
    return h;
}

static int text_equal(void *key1, void *key2)
{
    return strcmp((const char *)key1, (const char *)key2) == 0;
}

/* Returns 0 when every step behaves, otherwise the number of the failed step. */
int hashtable_c_roundtrip(void)
{
    static int values[200];
    struct hashtable *h;
    char probe[16];
    int i;

    if (prime_table_length != 26u || max_load_factor != 0.65f)
        return 1;
    h = create_hashtable(16, text_hash, text_equal);
    if (h == NULL)
        return 2;
    for (i = 0; i < 200; i++) {
        char *key = (char *)malloc(16);
        if (key == NULL)
            return 3;
        snprintf(key, 16, "key%d", i);
        if (!hashtable_insert(h, key, &values[i])) {
            free(key);
            return 4;
        }
    }
    for (i = 0; i < 200; i++) {
        snprintf(probe, sizeof probe, "key%d", i);
        if (hashtable_search(h, probe) != &values[i])
            return 5;
    }
    if (hashtable_remove(h, "key7") != &values[7] || hashtable_search(h, "key7") != NULL)
        return 6;
    if (hashtable_remove(h, "absent") != NULL || hashtable_count(h) != 199u)
        return 7;
    hashtable_destroy(h, 0);
    return 0;
}
