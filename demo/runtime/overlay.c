/*
 * Scrambles the 64-bit state with an xor-shift and a wrapping multiply.
 */
#include <sh4rt.h>

uint64_t duskmire_overlay_mix(uint64_t s) { return (s ^ (s >> 29)) * 0xbf58476d1ce4e5b9ULL; }
