// Engine state shared between the engine's own files; not exported.
#ifndef DXCOMM_CCONV_INTERNAL_H
#define DXCOMM_CCONV_INTERNAL_H

#include <mutex>

// Serialises the lazy loading of code tables.
std::mutex &cconvTableMutex();
// Serialises start, stop and the loading of definitions.
std::mutex &cconvProcessMutex();

#endif
