// Reads a Notes attachment object into the record's scan buffer, undoing
// the Huffman compression of type 1 objects.
#include <cstdlib>
#include <cstring>

#include "kvdebug.h"
#include "kvengine.h"
#include "kvhuffman.h"
#include "kvtext.h"

namespace {
// With view set, an uncompressed object read in one piece stays in the
// read's block for the scan instead of being copied into the scan buffer.
STATUS readObject(DBHANDLE hDb, const KvObjectDesc* obj, KonfigFelder* r, KvObjectView* view) {
  // The size is asked first, as it decides on everything after it: an empty object needs no read,
  // and one too large is refused before any data is fetched. Failures return 65535 or the status
  // of the read.
  DWORD size = 0;
  WORD cls = 0, priv = 0;
  NSFDbGetObjectSize(hDb, obj->objectId, 0, &size, &cls, &priv);
  // Cleared before the first exit, so a failed read does not leave the length of the previous
  // object behind.
  r->scanmemlength = 0;
  if (size == 0) {
    Debug_log("Object-size is: %d", 0);
    if (!r->scanmembuf) {
      Debug_log("Scan mem buffer is NULL.");
      return 65535;
    }
    // An empty object is a success: an empty string with length 0.
    r->scanmembuf[0] = 0;
    return 0;
  }
  // The buffer is replaced only on request. If malloc fails the request stays set, so the next
  // call tries again. A scanmemsize of 0 leaves no buffer and ends in the failure below.
  if (r->scanmemrealloc) {
    std::free(r->scanmembuf);
    r->scanmembuf = nullptr;
    if (r->scanmemsize) {
      r->scanmembuf = static_cast<char*>(std::malloc(static_cast<size_t>(r->scanmemsize) * 1024));
      if (!r->scanmembuf) return 65535;
    }
    r->scanmemrealloc = 0;
  }
  if (!r->scanmembuf) return 65535;
  // scanmemsize counts kilobytes.
  const size_t capacity = static_cast<size_t>(r->scanmemsize) * 1024;
  char* dest;
  char* temp = nullptr;
  if (obj->compression == 1) {
    Debug_log("Compression-type is Huffman.");
    // Compressed data needs its own block, since the scan buffer is the target of the
    // decompression.
    temp = static_cast<char*>(std::calloc(1, static_cast<size_t>(size) + 1));
    if (!temp) {
      Debug_log("There is no additional memory for Huffman compression-type.");
      return 65535;
    }
    dest = temp;
  } else {
    // Keeps more than 10 bytes free behind the data. With scanmemsize 64 the capacity is 65536 and
    // the largest object accepted has 65525 bytes.
    if (static_cast<size_t>(size) + 10 >= capacity) return 65535;
    Debug_log("Compression-type is not Huffman.");
    dest = r->scanmembuf;
  }
  // Large pieces: an object of a few megabytes comes in one read, without
  // a handle, a copy and a call per 64 KB.
  constexpr DWORD kPiece = 4u << 20;
  // An object of 9 MB is read in pieces of 4, 4 and 1 MB, each placed at its own offset.
  for (DWORD off = 0; off < size;) {
    DWORD piece = size - off > kPiece ? kPiece : size - off;
    DHANDLE hBuf = 0;
    STATUS st = NSFDbReadObject(hDb, obj->objectId, off, piece, &hBuf);
    if (st != NOERROR) {
      std::free(temp);
      char t[200];
      kvErrorText(st, t, sizeof t);
      Debug_log("NSF Read Object returns: %s", t);
      AddInLogMessageText("%s", NOERROR, t);
      return st;
    }
    void* p = OSLockObject(hBuf);
    if (!p) {
      Debug_log("OSlock returns a NULL-pointer.");
      OSMemFree(hBuf);
      std::free(temp);
      return 65535;
    }
    // The view takes over the locked handle, so it is not released here; kvObjectViewFree does
    // that. The scan buffer is not filled in this case.
    if (view && !temp && off == 0 && piece == size) {
      view->hBuf = hBuf;
      view->data = static_cast<const char*>(p);
      view->length = size;
      r->scanmemlength = static_cast<int32_t>(size);
      return 0;
    }
    std::memcpy(dest + off, p, piece);
    OSUnlockObject(hBuf);
    OSMemFree(hBuf);
    off += piece;
  }
  if (temp) {
    uint32_t produced = 0;
    // The capacity limits the output, whose length is known only afterwards through produced.
    int h = KivoHuffman(reinterpret_cast<uint8_t*>(temp), size, reinterpret_cast<uint8_t*>(r->scanmembuf),
                        static_cast<uint32_t>(capacity), &produced, kvHostLittleEndian());
    std::free(temp);
    if (h != 0) {
      Debug_log("The Huffman decompression was not successful.");
      return 65535;
    }
    r->scanmemlength = static_cast<int32_t>(produced);
    return 0;
  }
  r->scanmemlength = static_cast<int32_t>(size);
  return 0;
}
}  // namespace

STATUS Obj2Mem(DBHANDLE hDb, const KvObjectDesc* obj, KonfigFelder* r) { return readObject(hDb, obj, r, nullptr); }

// Gives the caller one pointer and length, wherever the data ended up. The fields are cleared
// first, so kvObjectViewFree may also be called after a failure.
STATUS Obj2MemView(DBHANDLE hDb, const KvObjectDesc* obj, KonfigFelder* r, KvObjectView* view) {
  view->hBuf = 0;
  view->data = nullptr;
  view->length = 0;
  STATUS s = readObject(hDb, obj, r, view);
  if (s == NOERROR && !view->hBuf) {
    // No handle was taken over, so the data is in the record's scan buffer. It is valid only until
    // that buffer is filled again or replaced.
    view->data = r->scanmembuf;
    view->length = static_cast<uint32_t>(r->scanmemlength);
  }
  return s;
}

// Releases only a block the view owns, not the scan buffer. Clearing the fields makes a second
// call harmless.
void kvObjectViewFree(KvObjectView* view) {
  if (view->hBuf) {
    OSUnlockObject(view->hBuf);
    OSMemFree(view->hBuf);
  }
  view->hBuf = 0;
  view->data = nullptr;
  view->length = 0;
}
