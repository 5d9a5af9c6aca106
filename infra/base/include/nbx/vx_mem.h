/* Memory wrappers through which all memory of the infrastructure passes. */
#ifndef NBX_VX_MEM_H
#define NBX_VX_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* vx_mp_malloc(uint32_t size);
/* On failure returns null and leaves the old block untouched. */
void* vx_mp_realloc(void* p, uint32_t size);
void vx_mp_free(void* p);

#ifdef __cplusplus
}
#endif

#endif
