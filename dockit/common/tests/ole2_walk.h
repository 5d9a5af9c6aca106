// Walks every storage and stream of an open compound file through the
// public reader calls, reading each stream whole.
#pragma once

#include "dxcomm/dmc_ole2.h"

#include <string>
#include <vector>

namespace ole2walk {

struct Stream {
    std::string path;  // Shift_JIS names joined by '/'
    std::string data;
    bool mini = false;
};

// The records of the sibling tree below the handle's current storage.
inline std::vector<int32_t> children(const DMC_2OLEHANDLE *h) {
    std::vector<int32_t> out;
    if (h->currentStorage < 0 || h->currentStorage >= h->dirCount) return out;
    std::vector<bool> seen(size_t(h->dirCount));
    std::vector<int32_t> todo{h->dir[h->currentStorage].child};
    while (!todo.empty()) {
        int32_t i = todo.back();
        todo.pop_back();
        if (i < 0 || i >= h->dirCount || seen[size_t(i)]) continue;
        seen[size_t(i)] = true;
        out.push_back(i);
        todo.push_back(h->dir[i].rightSibling);
        todo.push_back(h->dir[i].leftSibling);
    }
    return out;
}

inline std::string readAll(DMC_2OLESTREAM *st) {
    std::string data;
    char buf[3000];
    for (;;) {
        int32_t n = DMC_2OLEreadStream(st, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, size_t(n));
    }
    return data;
}

// Each record is walked once, so storages that contain themselves or share
// children end instead of multiplying the walk.
inline void walkOnce(DMC_2OLEHANDLE *h, const std::string &prefix, std::vector<Stream> *out,
                     std::vector<bool> *walked, int depth) {
    for (int32_t i : children(h)) {
        if ((*walked)[size_t(i)]) continue;
        (*walked)[size_t(i)] = true;
        const DMC_2OLEDIRINFO &r = h->dir[i];
        std::string path = prefix + r.name;
        if (r.objectType == DMC_OLE_STREAM) {
            DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, r.name);
            if (!st) continue;
            Stream s;
            s.path = path;
            s.mini = st->mini != 0;
            s.data = readAll(st);
            // Seeks must land inside the stream and reads stay bounded.
            int32_t end = DMC_2OLEseekStream(st, 0, 2);
            DMC_2OLEseekStream(st, -7, 1);
            char tail[16];
            DMC_2OLEreadStream(st, tail, sizeof tail);
            DMC_2OLEseekStream(st, end / 2, 0);
            DMC_2OLEread(st, tail, sizeof tail);
            DMC_2OLEcloseStream(st);
            if (out) out->push_back(std::move(s));
        } else if (r.objectType == DMC_OLE_STORAGE && depth < 16) {
            DMC_2OLEHANDLE *sub = DMC_2OLEopenStorage(h, r.name);
            if (!sub) continue;
            unsigned char clsid[16];
            DMC_2OLEGetClassID(sub, clsid);
            walkOnce(sub, path + "/", out, walked, depth + 1);
            DMC_2OLEcloseStorage(sub);
        }
    }
}

inline void walk(DMC_2OLEHANDLE *h, const std::string &prefix, std::vector<Stream> *out) {
    std::vector<bool> walked(size_t(h->dirCount > 0 ? h->dirCount : 0));
    walkOnce(h, prefix, out, &walked, 0);
}

}  // namespace ole2walk
