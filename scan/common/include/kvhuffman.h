/* Decoder of Huffman-compressed attachment objects (compression type 1). */
#ifndef KVHUFFMAN_H
#define KVHUFFMAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVHUFF_MAX_TREE 1028  /* bytes of code tree */
#define KVHUFF_MAX_NODES 257
#define KVHUFF_CHUNK 1024
#define KVHUFF_STAGE 32768
#define KVHUFF_END (-256)

typedef struct {
  uint8_t out[8];
  uint8_t count;
  int32_t node; /* where decoding stands after the 8 bits; KVHUFF_END after the end code */
} KvHuffFast;

typedef struct {
  int32_t tree[KVHUFF_MAX_NODES][2]; /* [0] child for bit 1, [1] child for bit 0; negated */
  int32_t nodes;                     /* nodes in the tree */
  KvHuffFast fast[256];
  int32_t node;                      /* current node, KVHUFF_END once the end code is seen */
  uint8_t stage[KVHUFF_STAGE];
  int16_t raw[KVHUFF_MAX_TREE / 2];  /* stored tree, host order */
} KvHuffState;

/* Returns 0 (ok), 1 (invalid or too short, or larger than outCapacity) or
 * 2 (produced length differs from the stored one). With out == NULL the
 * bytes are only counted and outCapacity is not used. *produced is always set. */
int KivoHuffman(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outCapacity,
                uint32_t* produced, int hostLittleEndian);

int dcode_init(KvHuffState* st);
uint32_t dcode(KvHuffState* st, const uint8_t* chunk, uint32_t len, uint8_t* out,
               uint32_t capacity, uint32_t* running);
void exchange_bytes(void* bytes, int width, int hostLittleEndian);

/* 1 when the host stores the low byte first. */
int kvHostLittleEndian(void);

#ifdef __cplusplus
}
#endif

#endif
