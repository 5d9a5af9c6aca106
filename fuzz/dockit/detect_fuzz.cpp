// Fuzzes encoding detection over every start position of the first bytes.
#include "dxcomm/cconv.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Copies the input and runs cconvChkEncode from starts 0 to 7, the end itself included: a two-byte
// input is tried at 0, 1 and 2. A call must leave position unchanged, and a return of 0 must come
// with the name "unknown".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<unsigned char> buf(data, data + size);
    for (size_t pos = 0; pos <= size && pos < 8; ++pos) {
        cconvEncodeInfo info{};
        info.buffer = buf.data();
        info.position = static_cast<int32_t>(pos);
        info.end = static_cast<int32_t>(size);
        int rc = cconvChkEncode(&info);
        if (info.position != static_cast<int32_t>(pos)) __builtin_trap();
        // This has to precede the strcmp, which would otherwise read past an unterminated name.
        if (std::memchr(info.name, 0, sizeof info.name) == nullptr) __builtin_trap();
        if (rc == 0 && std::strcmp(info.name, "unknown") != 0) __builtin_trap();
        if (info.separator < 0 || info.separator > 5) __builtin_trap();
    }
    return 0;
}
