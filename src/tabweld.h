#ifndef TABWELD_H
#define TABWELD_H

#include <stddef.h>
#include <stdint.h>

/* The tool: argv as the command line gives it; returns the exit status.
 * While it runs, SIGPIPE and SIGXFSZ are ignored and SIGINT, SIGTERM and
 * SIGHUP (unless ignored) are caught; it gives back every disposition before
 * it returns. A caught signal ends the run once its tables are closed, by
 * raising the signal again under the disposition found at the start. */
int tabweld_main(int argc, char **argv);

/* The data key lookup table's hash function: a key text (zero-terminated)
 * hashed under the run's key. */
uint32_t keyhash(void *key);
/* Draws a new key for keyhash; every lookup table build does so first. */
void keyhash_seed(void);
/* SipHash-2-4 of len bytes under a 16-byte key. */
uint64_t siphash24(const unsigned char key[16], const void *data, size_t len);

#endif
