#include "nbx/vx_mem.h"

#include <cstdlib>

extern "C" {

void* vx_mp_malloc(uint32_t size) { return std::malloc(size ? size : 1); }

void* vx_mp_realloc(void* p, uint32_t size) { return std::realloc(p, size ? size : 1); }

void vx_mp_free(void* p) { std::free(p); }
}
