/* Stand-in runtime of the demo release: what the translated code and the
 * runtime libraries give each other. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One translated block: folds its words into the guest state. */
typedef uint64_t (*sh4rt_block)(uint64_t s, const uint8_t *ram);
extern const sh4rt_block sh4rt_blocks[];
extern const unsigned sh4rt_block_count;

/* The translated sound driver. */
uint64_t arm7x_step(uint64_t s);

/* The game overlay library. */
uint64_t duskmire_overlay_mix(uint64_t s);

/* The runtime's entry (libsh4rt_main's main calls it). */
int sh4rt_run(int argc, char **argv);

#ifdef __cplusplus
}
#endif
