// Decoder for attachment objects stored with compression type 1.
#include "kvhuffman.h"

#include <cstdlib>
#include <cstring>
#include <memory>

// Unpacks a Huffman-coded object made of a 4-byte expected length, a 2-byte tree length, the tree
// and the bit stream. KivoHuffman checks the header and copies the tree into a state, dcode_init
// validates it and precomputes the walk of all 256 byte values from the root, and dcode then
// decodes chunk by chunk. The current node stays in the state, so a code may cross byte and chunk
// borders. Result 1 means refused before decoding, 2 that the decoded length is wrong.
int kvHostLittleEndian(void) {
  const uint16_t one = 1;
  return *reinterpret_cast<const uint8_t*>(&one) == 1;
}

void exchange_bytes(void* bytes, int width, int hostLittleEndian) {
  if (hostLittleEndian || (width != 2 && width != 4)) return;
  auto* b = static_cast<uint8_t*>(bytes);
  for (int i = 0; i < width / 2; ++i) {
    uint8_t t = b[i];
    b[i] = b[width - 1 - i];
    b[width - 1 - i] = t;
  }
}

// Walks the bits of one byte from `node`; returns the node reached and appends
// emitted bytes to out (room for 8).
static int32_t walkByte(const KvHuffState* st, int32_t node, uint8_t byte, uint8_t* out, uint8_t* count) {
  for (int bit = 7; bit >= 0; --bit) {
    // Bits are taken from the highest down, and a 1 bit selects slot 0, a 0 bit slot 1.
    int32_t child = st->tree[node][((byte >> bit) & 1) ? 0 : 1];
    if (child > 0) {
      node = child;
    } else if (child == KVHUFF_END) {
      return KVHUFF_END;
    } else {
      out[(*count)++] = static_cast<uint8_t>(-child);
      node = 0;
    }
  }
  return node;
}

int dcode_init(KvHuffState* st) {
  for (int32_t i = 0; i < st->nodes; ++i) {
    for (int k = 0; k < 2; ++k) {
      int32_t v = st->raw[2 * i + k];
      if (v < -256 || v > 256) return -1;
      // A reference to a node the tree does not hold (or to the root) is corrupt.
      if (v < 0 && -v >= st->nodes) return -1;
      // The sign is turned so that a positive entry means a node: stored 65 becomes -65 and emits
      // byte 65, stored -3 becomes a step to node 3.
      st->tree[i][k] = -v;
    }
  }
  for (int b = 0; b < 256; ++b) {
    KvHuffFast& f = st->fast[b];
    f.count = 0;
    f.node = walkByte(st, 0, static_cast<uint8_t>(b), f.out, &f.count);
  }
  st->node = 0;
  return 0;
}

uint32_t dcode(KvHuffState* st, const uint8_t* chunk, uint32_t len, uint8_t* out, uint32_t capacity,
               uint32_t* running) {
  uint32_t n = 0;
  uint8_t tmp[8];
  for (uint32_t i = 0; i < len && st->node != KVHUFF_END; ++i) {
    uint8_t count = 0;
    const uint8_t* src = tmp;
    // The table holds walks that begin at the root, so it applies just when the previous byte
    // ended on a complete code.
    if (st->node == 0) {
      const KvHuffFast& f = st->fast[chunk[i]];
      src = f.out;
      count = f.count;
      st->node = f.node;
    } else {
      st->node = walkByte(st, st->node, chunk[i], tmp, &count);
    }
    if (out) {
      if (n + count > capacity) count = static_cast<uint8_t>(capacity - n);
      std::memcpy(out + n, src, count);
    }
    n += count;
  }
  if (running) *running += n;
  return n;
}

int KivoHuffman(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outCapacity, uint32_t* produced,
                int hostLittleEndian) {
  uint32_t dummy = 0;
  if (!produced) produced = &dummy;
  *produced = 0;
  if (!in || inLen < 6) return 1;
  uint32_t expect;
  uint16_t treeLen;
  std::memcpy(&expect, in, 4);
  std::memcpy(&treeLen, in + 4, 2);
  exchange_bytes(&expect, 4, hostLittleEndian);
  exchange_bytes(&treeLen, 2, hostLittleEndian);
  // inLen is at least 6 here, so the subtraction cannot wrap, and the tree cannot reach past the
  // input.
  if (treeLen == 0 || treeLen > KVHUFF_MAX_TREE || treeLen > inLen - 6) return 1;
  // The caller's buffer has a fixed size; an object that claims more is refused.
  if (out && expect > outCapacity) return 1;

  auto st = std::make_unique<KvHuffState>();
  std::memset(st->raw, 0, sizeof st->raw);
  // A node is two 16-bit entries. A treeLen of 10 gives 2 nodes; the 2 bytes left over are
  // skipped, as the bit stream starts after treeLen bytes.
  st->nodes = treeLen / 4;
  std::memcpy(st->raw, in + 6, static_cast<size_t>(st->nodes) * 4);
  if (st->nodes > 0)
    for (int32_t i = 0; i < st->nodes * 2; ++i) exchange_bytes(&st->raw[i], 2, hostLittleEndian);
  if (st->nodes == 0 || dcode_init(st.get()) != 0) return 1;

  const uint8_t* bits = in + 6 + treeLen;
  uint32_t remaining = inLen - 6 - treeLen;
  uint32_t running = 0;
  bool overflow = false;
  while (remaining > 0 && st->node != KVHUFF_END) {
    uint32_t len = remaining < KVHUFF_CHUNK ? remaining : KVHUFF_CHUNK;
    uint32_t got = dcode(st.get(), bits, len, st->stage, KVHUFF_STAGE, &running);
    if (out) {
      uint32_t room = outCapacity - *produced;
      uint32_t take = got < room ? got : room;
      std::memcpy(out + *produced, st->stage, take);
      *produced += take;
      // Reached when the stream decodes to more than the header claimed; the output is then filled
      // to its capacity.
      if (take < got) { overflow = true; break; }
    } else {
      *produced += got;
    }
    bits += len;
    remaining -= len;
  }
  if (overflow) return 2;
  return running == expect ? 0 : 2;
}
