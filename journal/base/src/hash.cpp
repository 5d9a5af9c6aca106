/*
 * Maps numbers and texts to bucket indexes below size.
 */
#include "vx_hash.h"

unsigned VX_hash(unsigned key, unsigned size)
{
    return size ? key % size : 0;
}

// With size 0 the raw hash is returned; a null text hashes like an empty one.
unsigned VX_hash(const char* s, unsigned size)
{
    unsigned h = 0;
    // The signed cast makes bytes above 127 count as negative on every platform. "ab" gives 2 * 97
    // + 98 = 292.
    for (const char* p = s; p && *p; ++p)
        h = 2u * h + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*p)));
    return size ? h % size : h;
}

unsigned VX_hash(const vx_String& s, unsigned size)
{
    return VX_hash(s.get_string(), size);
}

unsigned VX_recommended_hash_size(unsigned n)
{
    return n;
}
