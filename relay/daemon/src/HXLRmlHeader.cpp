// The RML header: building, parsing, checking and rewriting for forwarding.
#include <cstdio>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_rml.h"
#include "nbx/nbx_errtrace.h"

const char *self_postfix = nullptr;

namespace {

uint16_t rd16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void logHeader(const char *what, uint32_t total, uint16_t hl, uint32_t pl, uint16_t reserved, uint16_t ttl,
               uint16_t transport, uint16_t security, uint16_t sum, const char *dest, const char *src) {
  char line[1400];
  std::snprintf(line, sizeof line, "NORMAL: %s(%d, %d, %d, %d, %d, %d, %d, %d, %.500s, %.500s)", what,
                static_cast<int>(total), hl, static_cast<int>(pl), reserved, ttl, transport, security, sum,
                dest ? dest : "", src ? src : "");
  HXL_LOGINFO(line);
}

// Puts the fixed fields, both texts and a zero checksum.
int putHeader(MsgbufDesc *d, uint32_t total, uint16_t hl, uint32_t pl, uint16_t reserved, uint16_t ttl,
              uint16_t transport, uint16_t security, const char *dest, const char *src) {
  int rc;
  if ((rc = NBX_putBufUint4(total, d)) != 0 || (rc = NBX_putBufUint2(hl, d)) != 0 ||
      (rc = NBX_putBufUint4(pl, d)) != 0 || (rc = NBX_putBufUint2(reserved, d)) != 0 ||
      (rc = NBX_putBufUint2(ttl, d)) != 0 || (rc = NBX_putBufUint2(transport, d)) != 0 ||
      (rc = NBX_putBufUint2(security, d)) != 0 || (rc = NBX_putBufUint2(0, d)) != 0 ||
      (rc = NBX_putBufString(dest, d)) != 0 || (rc = NBX_putBufString(src, d)) != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  return 0;
}

// Checksum over the even part of the header, stored at offset 18.
int sealHeader(MsgbufDesc *d, uint16_t hl, uint16_t *sumOut) {
  uint16_t sum = 0;
  int rc = computeRMLChecksum(d->base, static_cast<uint16_t>(hl & ~1u), &sum);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  const unsigned char b[2] = {static_cast<unsigned char>(sum >> 8), static_cast<unsigned char>(sum & 0xFF)};
  rc = NBX_putBufStringLRA(b, 2, 18, d);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  if (sumOut) *sumOut = sum;
  return 0;
}

// The fixed fields and both texts; a text running past the message is a
// header format error.
int getFields(MsgbufDesc *d, RMLHeader *h) {
  int rc;
  void *raw = nullptr;
  if ((rc = NBX_getBufUint4(&h->total, d)) != 0 || (rc = NBX_getBufUint2(&h->headerLen, d)) != 0 ||
      (rc = NBX_getBufUint4(&h->payloadLen, d)) != 0 || (rc = NBX_getBufUint2(&h->reserved, d)) != 0 ||
      (rc = NBX_getBufUint2(&h->ttl, d)) != 0 || (rc = NBX_getBufUint2(&h->transport, d)) != 0 ||
      (rc = NBX_getBufUint2(&h->security, d)) != 0 || (rc = NBX_copyBufStringL(h->checksum, 2, d)) != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  (void)raw;
  if (NBX_getBufString(&h->dest, d) != 0 || NBX_getBufString(&h->source, d) != 0) {
    vx_mp_free(h->dest);
    h->dest = nullptr;
    NBX_ERR_INITIAL(NBX_ERR_RSC_HDRFMT_ERROR);
    return NBX_ERR_RSC_HDRFMT_ERROR;
  }
  return 0;
}

uint32_t textLen(const RMLHeader &h) {
  return RML_FIXED_LEN + static_cast<uint32_t>(std::strlen(h.dest) + std::strlen(h.source));
}

}  // namespace

extern "C" {

int getPostfix(void) {
  if (!self_hostID) {
    NBX_ERR_INITIAL(NBX_ERROR);
    return NBX_ERROR;
  }
  const char *gt = std::strrchr(self_hostID, '>');
  self_postfix = gt ? gt + 1 : self_hostID;
  return 0;
}

int computeRMLChecksum(const void *bytes, uint16_t len, uint16_t *sum) {
  if (!bytes || !sum || (len & 1u)) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  const auto *p = static_cast<const unsigned char *>(bytes);
  uint32_t s = 0;
  for (uint32_t i = 0; i < len; i += 2) s += rd16(p + i);
  s = (s >> 16) + (s & 0xFFFFu);
  s += s >> 16;
  *sum = static_cast<uint16_t>(~s & 0xFFFFu);
  return 0;
}

int buildRMLHeader(uint32_t payloadLen, uint16_t transport, uint16_t security, const char *dest,
                   MsgbufDesc **out) {
  if (!dest || !out) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  *out = nullptr;
  const char *src = self_postfix ? self_postfix : "";
  const size_t hlFull = RML_FIXED_LEN + std::strlen(dest) + std::strlen(src);
  if (hlFull > 0xFFFFu || payloadLen > 0xFFFFFFFFu - hlFull) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  const auto hl = static_cast<uint16_t>(hlFull);
  const uint32_t total = hl + payloadLen;
  MsgbufDesc *d = nullptr;
  int rc = NBX_allocMsgbuf(&d, total);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  if ((rc = putHeader(d, total, hl, payloadLen, 0, RML_INITIAL_TTL, transport, security, dest, src)) != 0 ||
      (rc = sealHeader(d, hl, nullptr)) != 0) {
    NBX_freeMsgbuf(d);
    return rc;
  }
  *out = d;
  return 0;
}

int parseRMLHeader(MsgbufDesc *desc, uint32_t *total, uint16_t *headerLen, uint32_t *payloadLen,
                   uint16_t *reserved, uint16_t *ttl, uint16_t *transport, uint16_t *security,
                   unsigned char checksum[2], char **dest, char **source) {
  if (dest) *dest = nullptr;
  if (source) *source = nullptr;
  if (!desc || !total || !headerLen || !payloadLen || !reserved || !ttl || !transport || !security ||
      !checksum || !dest || !source) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  RMLHeader h{};
  int rc = getFields(desc, &h);
  if (rc != 0) return rc;
  const uint32_t c = textLen(h);
  if (h.headerLen > c) {
    rc = NBX_skipBuf(h.headerLen - c, desc);
    if (rc != 0) {
      vx_mp_free(h.dest);
      vx_mp_free(h.source);
      NBX_ERR_INITIAL(NBX_ERR_RSC_HDRFMT_ERROR);
      return NBX_ERR_RSC_HDRFMT_ERROR;
    }
  }
  logHeader("RML header", h.total, h.headerLen, h.payloadLen, h.reserved, h.ttl, h.transport, h.security,
            rd16(h.checksum), h.dest, h.source);
  *total = h.total;
  *headerLen = h.headerLen;
  *payloadLen = h.payloadLen;
  *reserved = h.reserved;
  *ttl = h.ttl;
  *transport = h.transport;
  *security = h.security;
  std::memcpy(checksum, h.checksum, 2);
  *dest = h.dest;
  *source = h.source;
  return 0;
}

void freeRMLHeaderTexts(RMLHeader *hdr) {
  if (!hdr) return;
  vx_mp_free(hdr->dest);
  vx_mp_free(hdr->source);
  hdr->dest = hdr->source = nullptr;
}

int checkRMLMessage(const void *bytes, uint32_t len, RMLHeader *hdr, uint32_t *payloadOffset) {
  if (!bytes || !hdr || !payloadOffset) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  *hdr = RMLHeader{};
  MsgbufDesc *d = nullptr;
  int rc = NBX_attachMsgbufDesc(&d, const_cast<void *>(bytes), len);
  if (rc != 0) return rc;
  rc = parseRMLHeader(d, &hdr->total, &hdr->headerLen, &hdr->payloadLen, &hdr->reserved, &hdr->ttl,
                      &hdr->transport, &hdr->security, hdr->checksum, &hdr->dest, &hdr->source);
  const auto off = static_cast<uint32_t>(d->cursor - d->base);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  if (rc != 0) return rc;
  bool ok = hdr->headerLen <= len;
  uint16_t sum = 1;
  if (ok) ok = computeRMLChecksum(bytes, static_cast<uint16_t>(hdr->headerLen & ~1u), &sum) == 0 && sum == 0;
  // The message is exactly total bytes and its payload ends where it does.
  ok = ok && hdr->total != 0 && static_cast<uint64_t>(hdr->headerLen) + hdr->payloadLen == hdr->total &&
       hdr->total == len && static_cast<uint64_t>(off) + hdr->payloadLen == len;
  if (!ok) {
    freeRMLHeaderTexts(hdr);
    NBX_ERR_INITIAL(NBX_ERR_RSC_HDRFMT_ERROR);
    return NBX_ERR_RSC_HDRFMT_ERROR;
  }
  *payloadOffset = off;
  return 0;
}

int replaceRMLHeader(void **buf, uint32_t *len) {
  if (!buf || !*buf || !len) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  MsgbufDesc *in = nullptr;
  int rc = NBX_attachMsgbufDesc(&in, *buf, *len);
  if (rc != 0) return rc;
  RMLHeader h{};
  void *a;
  uint32_t l;
  rc = getFields(in, &h);
  if (rc != 0) {
    NBX_detachMsgbufDesc(in, &a, &l);
    return rc;
  }
  if (h.ttl == 0) {
    char line[600];
    HXL_LOGINFO("Message TTL=0, drop this message. Check if this hostID is correct");
    std::snprintf(line, sizeof line, "HostID=%.500s", h.dest);
    HXL_LOGINFO(line);
    std::snprintf(line, sizeof line, "RemoteAddr=%.500s", h.source);
    HXL_LOGINFO(line);
    NBX_detachMsgbufDesc(in, &a, &l);
    vx_mp_free(h.dest);
    vx_mp_free(h.source);
    NBX_ERR_INITIAL(NBX_ERR_HXL_UNREACHABLE);
    return NBX_ERR_HXL_UNREACHABLE;
  }
  const unsigned char *rest = in->cursor;
  const auto restLen = static_cast<uint32_t>(in->end - in->cursor);
  NBX_detachMsgbufDesc(in, &a, &l);
  const char *self = self_postfix ? self_postfix : "";
  const uint32_t c = textLen(h);
  const uint64_t newHl = uint64_t(h.headerLen) - std::strlen(h.source) + std::strlen(self);
  // The carried lengths must describe the carried bytes before they size the new message.
  if (h.headerLen < c || uint64_t(h.headerLen - c) + h.payloadLen != restLen || newHl > 0xFFFFu ||
      newHl + h.payloadLen > 0xFFFFFFFFu) {
    vx_mp_free(h.dest);
    vx_mp_free(h.source);
    NBX_ERR_INITIAL(NBX_ERR_RSC_HDRFMT_ERROR);
    return NBX_ERR_RSC_HDRFMT_ERROR;
  }
  const auto hl = static_cast<uint16_t>(newHl);
  const uint32_t total = hl + h.payloadLen;
  const auto ttl = static_cast<uint16_t>(h.ttl - 1);
  MsgbufDesc *out = nullptr;
  uint16_t sum = 0;
  rc = NBX_allocMsgbuf(&out, total);
  if (rc == 0) rc = putHeader(out, total, hl, h.payloadLen, h.reserved, ttl, h.transport, h.security, h.dest, self);
  if (rc == 0 && restLen) {
    rc = NBX_putBufStringL(rest, restLen, out);
    if (rc != 0) NBX_ERR_INHERENT(rc);
  }
  if (rc == 0) rc = sealHeader(out, hl, &sum);
  if (rc != 0) {
    if (out) NBX_freeMsgbuf(out);
    vx_mp_free(h.dest);
    vx_mp_free(h.source);
    return rc;
  }
  vx_mp_free(*buf);
  NBX_detachMsgbufDesc(out, buf, len);
  logHeader("New RML header", total, hl, h.payloadLen, h.reserved, ttl, h.transport, h.security, sum, h.dest,
            h.source);
  vx_mp_free(h.dest);
  vx_mp_free(h.source);
  return 0;
}

}  // extern "C"
