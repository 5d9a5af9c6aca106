// Replies to data commands: one length-prefixed block of NUL-ended texts and
// raw big-endian fields, sent back on the request's handle.
#include "en_message_util.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "agentproduct.h"
#include "entconf.h"
#include "entlogger.h"
#include "keywords.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

namespace {

const char *kUnit = "en_message_util";

void logLine(int level, const char *func, const char *text, int code) { EN_Logger(level, kUnit, 0, func, text, code); }

// What follows the common texts in a block: GetData adds the data id, the blob length and the
// blob, Code adds the return code, Generic leaves four zero bytes.
enum class Tail { GetData, Code, Generic };

// Steps common to the builders once the XML text is known: the block, the
// message buffer, the send.
int sendBlock(const char *func, _vx_handle_in *handle, uint16_t type, const std::string &srcType,
              const std::string &srcId, const std::string &xml, Tail tail, const std::string *dataId,
              uint32_t blobLen, const unsigned char *blob, int32_t code) {
  CHxlMsgBuf buf;
  int rc = buf(0);
  if (rc != 0) {
    logLine(EN_LOG_FATAL, func, "cannot alloc messagebuf", rc);
    return rc;
  }
  // Each text counts its closing NUL, and the 4 is the number that follows the texts. With texts
  // of 2, 1 and 4 characters n is 3 + 2 + 5 + 4 = 14. GetData with an id of 1 character and a blob
  // of 3 bytes adds 2 + 3 + 1, which gives 20. The length prefix itself is not counted.
  size_t n = srcType.size() + 1 + srcId.size() + 1 + xml.size() + 1 + 4;
  if (tail == Tail::GetData) n += dataId->size() + 1 + blobLen + 1;
  char line[4096];
  if (tail == Tail::GetData) {
    std::snprintf(line, sizeof line,
                  "[iMsgLen = %u,strSrcType = %s,strSrcID = %s,strXMLReplyMsg = %s,strDataID = %s,uiDataBlobLen = %d]",
                  static_cast<unsigned>(n), srcType.c_str(), srcId.c_str(), xml.c_str(), dataId->c_str(),
                  static_cast<int>(blobLen));
    logLine(EN_LOG_DEBUG, func, line, 0);
  }
  std::vector<unsigned char> block;
  try {
    // The zero fill is part of the format: bytes no writer touches go out as zeros.
    block.assign(n, 0);
  } catch (...) {
    logLine(EN_LOG_FATAL, func, "Allocated puszBlobData buffer fail.", -1);
    return -1;
  }
  unsigned char *p = block.data(), *end = p + n;
  p = PutCharIntoBlob(srcType.c_str(), p, end - p);
  p = PutCharIntoBlob(srcId.c_str(), p, end - p);
  p = PutCharIntoBlob(xml.c_str(), p, end - p);
  if (tail == Tail::GetData) {
    p = PutCharIntoBlob(dataId->c_str(), p, end - p);
    p = PutUIntIntoBlob(blobLen, p, end - p);
    // The writer ends the blob with a NUL, which is the last byte counted in n. Without a blob
    // that NUL is all it writes.
    p = PutUCharIntoBlob(blob, blob ? blobLen : 0, p, end - p);
  } else if (tail == Tail::Code) {
    p = PutIntIntoBlob(code, p, end - p);
  }
  // The second number is the room left over: 0 for GetData and Code, 4 for Generic, whose last
  // field no writer fills.
  std::snprintf(line, sizeof line, "[iMsgLen = %d, iCurMsgLen = %d]", static_cast<int>(n),
                static_cast<int>(end - p));
  logLine(EN_LOG_DEBUG, func, line, 0);
  // The generic reply's last field, four zero bytes, is already there.
  MsgbufDesc *d = static_cast<MsgbufDesc *>(*buf);
  if (NBX_putBufUint4(static_cast<uint32_t>(n), d) != 0 ||
      NBX_putBufStringL(block.data(), static_cast<uint32_t>(n), d) != 0) {
    logLine(EN_LOG_FATAL, func, "cannot alloc messagebuf", -1);
    return -1;
  }
  rc = MR_reply(handle, type, 1, d, 1, 0);
  logLine(EN_LOG_INFO, func, "step out.", rc);
  return rc;
}

// An unknown type gives an empty text, since a std::string must not be built from null.
std::string productKeyword(int32_t type) {
  const char *kw = getIDString_ProductType(type);
  return kw ? kw : "";
}

// The texts of a request block, none read past its end.
struct BlockTexts {
  const char *text[4] = {nullptr, nullptr, nullptr, nullptr};
  const unsigned char *after = nullptr;  // the byte after the fourth text
  size_t consumed = 0;                   // bytes of the four texts with their NULs
};

// Finds up to four NUL-ended texts and stops at the first one whose NUL is not inside the block.
// For the eight bytes A, NUL, B, NUL, C, NUL, D, NUL the texts start at 0, 2, 4 and 6 and consumed
// is 8. Then after points one past the end, so a caller must compare consumed with n before it
// reads there. The texts point into the block and end with it.
BlockTexts walk(const unsigned char *block, size_t n) {
  BlockTexts t;
  size_t pos = 0;
  for (int i = 0; i < 4 && pos < n; ++i) {
    const void *nul = std::memchr(block + pos, 0, n - pos);
    if (!nul) break;
    t.text[i] = reinterpret_cast<const char *>(block + pos);
    pos = static_cast<const unsigned char *>(nul) - block + 1;
    if (i == 3) {
      t.after = block + pos;
      t.consumed = pos;
    }
  }
  return t;
}

// The length-prefixed block both blob readers start with. nullptr when it is
// missing or too long; rc then holds the code to return.
void *readBlock(const char *func, MsgbufDesc *buf, uint32_t &n, int &rc) {
  // Zeroed first, so a failed read that leaves n alone is refused by the test for 0 below.
  n = 0;
  rc = NBX_getBufUint4(&n, buf);
  // The limit is tested before the block is fetched, so a length claimed by the sender cannot ask
  // for more than 1,048,576 bytes. A refusal with rc still 0 is turned into -1, so a missing block
  // is always an error for the caller.
  if (n == 0 || n > EN_MAX_BLOB_SIZE) {
    logLine(EN_LOG_FATAL, func, "Invalid HXL Blob data!", rc);
    if (rc == 0) rc = -1;
    return nullptr;
  }
  char line[64];
  std::snprintf(line, sizeof line, "[iBufLen=%d]", static_cast<int>(n));
  logLine(EN_LOG_INFO, func, line, 0);
  void *block = nullptr;
  // The codes are added up, so an error of the first read is still visible when the second one
  // succeeds. The caller owns the block and releases it with vx_mp_free.
  rc += NBX_getBufStringL(&block, n, buf);
  if (!block) {
    logLine(EN_LOG_INFO, func, "Blob data is EMPTY!", rc);
    if (rc == 0) rc = -1;
  }
  return block;
}

}  // namespace

// Copies the text with its NUL. When the room is too small the text is cut and no NUL is written:
// of abc, a room of 2 takes a and b. A null source writes nothing at all, not even a NUL.
unsigned char *PutCharIntoBlob(const char *src, unsigned char *dst, size_t room) {
  if (!src || !dst) return dst;
  size_t len = std::strlen(src) + 1;
  if (len > room) len = room;
  std::memcpy(dst, src, len);
  return dst + len;
}

// Copies count raw bytes and adds a NUL if there is room for it. Three bytes into a room of 4
// return dst + 4, into a room of 3 they return dst + 3 without a NUL. A null source is accepted
// only with a count of 0.
unsigned char *PutUCharIntoBlob(const unsigned char *src, size_t count, unsigned char *dst, size_t room) {
  if (!dst || (!src && count != 0)) return dst;
  size_t len = count < room ? count : room;
  if (len) std::memcpy(dst, src, len);
  if (len < room) {
    dst[len] = 0;
    ++len;
  }
  return dst + len;
}

// Highest byte first, whatever the byte order of the machine: 0x01020304 becomes 01 02 03 04. A
// room of 2 takes just 01 02.
unsigned char *PutUIntIntoBlob(uint32_t v, unsigned char *dst, size_t room) {
  if (!dst) return dst;
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  const size_t len = room < 4 ? room : 4;
  std::memcpy(dst, b, len);
  return dst + len;
}

// The conversion to unsigned keeps the bit pattern, so -1 is written as four bytes FF.
unsigned char *PutIntIntoBlob(int32_t v, unsigned char *dst, size_t room) {
  return PutUIntIntoBlob(static_cast<uint32_t>(v), dst, room);
}

// Writes to out only at the end, so a failure leaves the caller's text as it was. It fails when
// msgType is null or the configuration gives no ENTITY_guid; an unknown product type merely leaves
// SrcType empty.
int EN_GetXMLReplyMsg(std::string &out, const char *msgType, int32_t returnCode) {
  const char *func = "EN_GetXMLReplyMsg";
  if (!msgType) return -1;
  logLine(EN_LOG_INFO, func, "[Before product api:EN_getProductName]", 0);
  int32_t type = 0;
  const int pr = EN_getProductName(&type);
  logLine(EN_LOG_INFO, func, "[After product api:EN_getProductName]", pr);
  char *guid = nullptr;
  const int rc = EN_getConfigData("ENTITY_guid", &guid);
  if (rc != 0 || !guid) return rc != 0 ? rc : -1;
  std::string text = "<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='";
  text += productKeyword(type);
  text += "' SrcID='";
  text += guid;
  text += "' DstType='SLF_PRODUCT_QUAV' DstID='000000000000-00000000-0000-0000-0000' Version='2.0'>\n<MSG Type='";
  text += msgType;
  text += "'>\n<P Name='ReturnCode' Value='" + std::to_string(returnCode) + "'/>\n</MSG>\n</Document>\n";
  out = text;
  return 0;
}

int EN_SendPLGetDataMsgReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                             const std::string &strXMLReplyMsg, const std::string &strDataID,
                             uint32_t uiDataBlobLen, const unsigned char *blob) {
  const char *func = "EN_SendPLGetDataMsgReply";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  // Refused before any buffer is made, so with -101 nothing has been sent on the handle.
  if (uiDataBlobLen > EN_MAX_BLOB_SIZE) {
    char line[128];
    std::snprintf(line, sizeof line, "Blob data size is invalid!(DataBlobLen=%d)", static_cast<int>(uiDataBlobLen));
    logLine(EN_LOG_FATAL, func, line, -101);
    return -101;
  }
  return sendBlock(func, handle, 2106, strSrcType, strSrcID, strXMLReplyMsg, Tail::GetData, &strDataID,
                   uiDataBlobLen, blob, 0);
}

// An empty strXMLReplyMsg is filled with the standard document, and the caller sees that text
// afterwards. If the document can't be built the reply still goes out, with an empty text in its
// place. returnCode travels as the four bytes behind the texts.
int EN_SendPLSetDataMsgReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                             std::string &strXMLReplyMsg, int32_t returnCode) {
  const char *func = "EN_SendPLSetDataMsgReply";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  if (strXMLReplyMsg.empty()) {
    const int rc = EN_GetXMLReplyMsg(strXMLReplyMsg, "SC_CMD_SET_DATA_REPLY", 0);
    std::string line = "[strXMLReplyMsg=" + strXMLReplyMsg + ":iRet=" + std::to_string(rc) + "]";
    logLine(EN_LOG_INFO, func, line.c_str(), rc);
  }
  return sendBlock(func, handle, 2108, strSrcType, strSrcID, strXMLReplyMsg, Tail::Code, nullptr, 0, nullptr,
                   returnCode);
}

// The return code goes out twice, in the document's ReturnCode and in the four bytes at the end of
// the block.
int EN_SendPLStartRedAlertReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                                int32_t returnCode) {
  const char *func = "EN_SendPLStartRedAlertReply";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  std::string xml;
  const int rc = EN_GetXMLReplyMsg(xml, "SC_CMD_START_RED_ALERT_REPLY", returnCode);
  logLine(EN_LOG_INFO, func, ("[strXMLReplyMsg:iRet=" + std::to_string(rc) + "]").c_str(), rc);
  return sendBlock(func, handle, 2112, strSrcType, strSrcID, xml, Tail::Code, nullptr, 0, nullptr, returnCode);
}

int EN_SendPLStopRedAlertReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                               int32_t returnCode) {
  const char *func = "EN_SendPLStopRedAlertReply";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  std::string xml;
  const int rc = EN_GetXMLReplyMsg(xml, "SC_CMD_STOP_RED_ALERT_REPLY", returnCode);
  logLine(EN_LOG_INFO, func, ("[strXMLReplyMsg=" + xml + ":iRet=" + std::to_string(rc) + "]").c_str(), rc);
  return sendBlock(func, handle, 2114, strSrcType, strSrcID, xml, Tail::Code, nullptr, 0, nullptr, returnCode);
}

// Like the set-data reply it fills in an empty strXMLReplyMsg for the caller, but it builds the
// document from the two source texts given and needs no configuration. The block ends in four zero
// bytes instead of a code.
int EN_SendGenericCommandReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                               std::string &strXMLReplyMsg) {
  const char *func = "EN_SendGenericCommandReply";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  if (strXMLReplyMsg.empty()) {
    strXMLReplyMsg = "<Document SrcType=\"" + strSrcType + "\" SrcID=\"" + strSrcID +
                     "\" DstType=\"SLF_PRODUCT_GENERIC\" DstID=\"XXXXXXXX-XXXX-XXXX-XXXXXXXXXXXX\" Version=\"2.0\">"
                     "<MSG Type=\"SC_CMD_GENERIC_COMMAND_REPLY\"><P Name=\"ReturnCode\" Value=\"0\"/>"
                     "<P Name=\"ErrorDescription\" Value=\"SC_CMD_GENERIC_COMMAND_REPLY\"/></MSG></Document>";
    logLine(EN_LOG_INFO, func, ("[strXMLReplyMsg=" + strXMLReplyMsg + "]").c_str(), 0);
  }
  return sendBlock(func, handle, 2110, strSrcType, strSrcID, strXMLReplyMsg, Tail::Generic, nullptr, 0, nullptr, 0);
}

// The data id is the fourth text of the block; the three before it are skipped. An empty fourth
// text is no error: dataId then keeps what the caller had in it.
int EN_CopyDataIDFromMsgBuf(MsgbufDesc *buf, std::string &dataId) {
  const char *func = "EN_CopyDataIDFromMsgBuf";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  uint32_t n = 0;
  int rc = 0;
  void *block = readBlock(func, buf, n, rc);
  if (!block) return rc;
  const BlockTexts t = walk(static_cast<const unsigned char *>(block), n);
  // Texts not ended inside the block are a format error.
  if (!t.text[3]) rc = -1;
  else if (t.text[3][0]) dataId = t.text[3];
  vx_mp_free(block);
  logLine(EN_LOG_INFO, func, "step out.", rc);
  return rc;
}

// The return value alone does not tell whether a blob was taken. If the data id is empty or the
// lengths disagree, rc stays as it was, xml may be filled and blobLen holds the number read, but
// dataId and blob are left alone. The caller has to look at the blob pointer.
int EN_CopyBlobFromMsgBuf(MsgbufDesc *buf, std::string &dataId, std::string &xml, uint32_t &blobLen,
                          OS::CAutoPtr<unsigned char> &blob) {
  const char *func = "EN_CopyBlobFromMsgBuf";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  uint32_t n = 0;
  int rc = 0;
  void *block = readBlock(func, buf, n, rc);
  if (!block) return rc;
  const unsigned char *b = static_cast<const unsigned char *>(block);
  const BlockTexts t = walk(b, n);
  // Texts not ended inside the block, or no room for the length field, are
  // a format error: nothing is taken.
  if (!t.after || t.consumed + 4 > n) {
    vx_mp_free(block);
    logLine(EN_LOG_INFO, func, "step out.", -1);
    return -1;
  }
  if (t.text[2][0]) xml = t.text[2];
  // The blob must end exactly at the end of the block.
  {
    const unsigned char *f = t.after;
    blobLen = (uint32_t(f[0]) << 24) | (uint32_t(f[1]) << 16) | (uint32_t(f[2]) << 8) | uint32_t(f[3]);
    // With n = 20 and 12 bytes of texts, 20 - 12 - 4 leaves 4, so just a blobLen of 4 is accepted;
    // both a shorter and a longer one leave the blob untaken.
    if (t.text[3][0] && blobLen == n - t.consumed - 4) {
      dataId = t.text[3];
      // One byte is allocated even for an empty blob, so a blob that was taken has a pointer and
      // differs from one that was not.
      unsigned char *copy = new unsigned char[blobLen ? blobLen : 1];
      if (blobLen) std::memcpy(copy, f + 4, blobLen);
      blob = copy;
    }
  }
  vx_mp_free(block);
  logLine(EN_LOG_INFO, func, "step out.", rc);
  return rc;
}

// The buffer is gone whether or not the reply could be sent. A handler that passes the request's
// own recv_buf must clear that field, because free_message would release it again.
int EN_ReplyMsgErr(_vx_handle_in *handle, MsgbufDesc *buf, uint16_t type, uint16_t priority, uint16_t security) {
  const char *func = "EN_ReplyMsgErr";
  logLine(EN_LOG_INFO, func, "step in.", 0);
  const int rc = MR_reply(handle, type, 1, buf, priority, security);
  // The buffer is released here, once; the caller drops its reference.
  if (buf) NBX_freeMsgbuf(buf);
  logLine(EN_LOG_INFO, func, "step out.", rc);
  return rc;
}
