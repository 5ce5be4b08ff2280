/*
 * keyhash.h - the keyed hash of key texts that the data key lookup table
 * uses, under a key drawn afresh for every run.
 */
#ifndef TABWELD_KEYHASH_H
#define TABWELD_KEYHASH_H

#include <stddef.h>
#include <stdint.h>

/* A key text (zero-terminated) hashed under the run's key. */
uint32_t keyhash(void *key);
/* Draws a new key for keyhash; every lookup table build does so first. */
void keyhash_seed(void);
/* SipHash-2-4 of len bytes under a 16-byte key. */
uint64_t siphash24(const unsigned char key[16], const void *data, size_t len);

#endif
