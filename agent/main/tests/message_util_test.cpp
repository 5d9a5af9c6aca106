// The data-command replies and request readers byte for byte. MR_reply is
// this program's own: it keeps the payload each builder hands over.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../src/en_message_util.h"
#include "entconf.h"
#include "entlogger.h"
#include "nbx/nbx_msgbuf.h"
#include "../../../testing/shell_quote.h"

namespace {

struct Sent {
  uint16_t type, version, priority, security;
  std::string payload;  // what is left to read in the buffer
};
std::vector<Sent> sent;

}  // namespace

extern "C" int MR_reply(_vx_handle_in *, uint16_t type, uint16_t version, MsgbufDesc *buf, uint16_t priority,
                        uint16_t security) {
  void *p = nullptr;
  uint32_t n = 0;
  NBX_getBufAddr(buf, &p);
  NBX_getBufLen(buf, &n);
  sent.push_back({type, version, priority, security, std::string(static_cast<char *>(p), n)});
  return 0;
}

namespace {

const char kGuid[] = "02FC00000001-6B30CD45-137C-9824-0001";

// One word for sh: single quotes, with ' written as '\''.
using kivotest::shq;

std::string be32(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}
std::string z(const std::string &s) { return s + std::string(1, '\0'); }

// A scratch directory with Entity.cfg (with or without ENTITY_guid) and the debug log.
class MessageUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "msgutilXXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(&t[0]));
    dir = t;
    log = dir + "/debug.log";
    EN_Logger_setLogPath(log.c_str());
    EN_Logger_setLogLevel(0);
    config(true);
    sent.clear();
  }
  void TearDown() override {
    EN_closeConfigFile();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void config(bool withGuid) {
    EN_closeConfigFile();
    std::ofstream(dir + "/Entity.cfg") << (withGuid ? std::string("ENTITY_guid=") + kGuid + "\n" : "X=1\n");
    ASSERT_EQ(0, EN_openConfigFile((dir + "/Entity.cfg").c_str()));
  }
  std::string logText() {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The one payload sent: the block length, then the block.
  std::string block(uint16_t type) {
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return "";
    const Sent &s = sent[0];
    EXPECT_EQ(s.type, type);
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.priority, 1);
    EXPECT_EQ(s.security, 0);
    EXPECT_GE(s.payload.size(), 4u);
    EXPECT_EQ(s.payload.substr(0, 4), be32(static_cast<uint32_t>(s.payload.size() - 4)));
    return s.payload.substr(4);
  }
  std::string dir, log;
};

std::string reply(const char *type, int code) {
  return std::string("<?xml version='1.0' encoding='UTF-8'?>\n") +
         "<Document SrcType='SLF_PRODUCT_BRISEL_LN' SrcID='" + kGuid +
         "' DstType='SLF_PRODUCT_QUAV' DstID='000000000000-00000000-0000-0000-0000' Version='2.0'>\n" +
         "<MSG Type='" + type + "'>\n" + "<P Name='ReturnCode' Value='" + std::to_string(code) + "'/>\n" +
         "</MSG>\n" + "</Document>\n";
}

bool parses(const std::string &xml, const std::string &dir) {
  const std::string path = dir + "/doc.xml";
  std::ofstream(path) << xml;
  return system(("python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' " + shq(path)).c_str()) == 0;
}

TEST_F(MessageUtil, GetDataReplyCarriesTheBlobAndItsLength) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(0, EN_SendPLGetDataMsgReply(nullptr, "SLF_PRODUCT_QUAV", "SRC-1", "", "D-1", 3, abc));
  const std::string b = block(2106);
  EXPECT_EQ(b.size(), (16u + 1) + (5 + 1) + 1 + (3 + 1) + 4 + 3 + 1);
  EXPECT_EQ(b, z("SLF_PRODUCT_QUAV") + z("SRC-1") + z("") + z("D-1") + be32(3) + "abc" + std::string(1, '\0'));

  sent.clear();
  ASSERT_EQ(0, EN_SendPLGetDataMsgReply(nullptr, "T", "S", "<x/>", "D", 0, nullptr));
  EXPECT_EQ(block(2106), z("T") + z("S") + z("<x/>") + z("D") + be32(0) + std::string(1, '\0'));

  // The largest blob is sent, one byte more sends nothing.
  std::vector<unsigned char> big(0x100001, 0x5a);
  sent.clear();
  ASSERT_EQ(0, EN_SendPLGetDataMsgReply(nullptr, "T", "S", "", "D", 0x100000, big.data()));
  EXPECT_EQ(block(2106).size(), 2u + 2 + 1 + 2 + 4 + 0x100000 + 1);
  sent.clear();
  EXPECT_EQ(-101, EN_SendPLGetDataMsgReply(nullptr, "T", "S", "", "D", 0x100001, big.data()));
  EXPECT_TRUE(sent.empty());
  const std::string l = logText();
  EXPECT_NE(l.find("Blob data size is invalid!(DataBlobLen=1048577)"), std::string::npos);
  EXPECT_NE(l.find("FATAL"), std::string::npos);
}

TEST_F(MessageUtil, CodeRepliesFillTheStandardDocument) {
  std::string xml;
  ASSERT_EQ(0, EN_SendPLSetDataMsgReply(nullptr, "T", "S", xml, -7));
  const std::string doc = reply("SC_CMD_SET_DATA_REPLY", 0);
  EXPECT_EQ(xml, doc);
  EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 6);
  EXPECT_EQ(block(2108), z("T") + z("S") + z(doc) + std::string("\xFF\xFF\xFF\xF9", 4));
  EXPECT_TRUE(parses(doc, dir));

  struct Case {
    int (*fn)(_vx_handle_in *, const std::string &, const std::string &, int32_t);
    uint16_t type;
    const char *name;
    int32_t code;
  };
  for (const Case &c : {Case{EN_SendPLStartRedAlertReply, 2112, "SC_CMD_START_RED_ALERT_REPLY", 5},
                        Case{EN_SendPLStopRedAlertReply, 2114, "SC_CMD_STOP_RED_ALERT_REPLY", 2}}) {
    sent.clear();
    ASSERT_EQ(0, c.fn(nullptr, "T", "S", c.code)) << c.name;
    EXPECT_EQ(block(c.type), z("T") + z("S") + z(reply(c.name, c.code)) + be32(static_cast<uint32_t>(c.code)))
        << c.name;
  }

  // A given document is sent as it is.
  sent.clear();
  xml = "<given/>";
  ASSERT_EQ(0, EN_SendPLSetDataMsgReply(nullptr, "T", "S", xml, 0));
  EXPECT_EQ(block(2108), z("T") + z("S") + z("<given/>") + be32(0));
}

TEST_F(MessageUtil, ReplyDocumentNeedsATypeAndTheGuid) {
  std::string out = "unchanged";
  EXPECT_EQ(-1, EN_GetXMLReplyMsg(out, nullptr, 0));
  EXPECT_EQ(out, "unchanged");
  config(false);
  EXPECT_NE(0, EN_GetXMLReplyMsg(out, "SC_CMD_SET_DATA_REPLY", 0));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(MessageUtil, GenericReplyIsOneLineAndFourZeroBytes) {
  std::string xml;
  ASSERT_EQ(0, EN_SendGenericCommandReply(nullptr, "SLF_PRODUCT_QUAV", "SRC-1", xml));
  const std::string doc =
      "<Document SrcType=\"SLF_PRODUCT_QUAV\" SrcID=\"SRC-1\" DstType=\"SLF_PRODUCT_GENERIC\" "
      "DstID=\"XXXXXXXX-XXXX-XXXX-XXXXXXXXXXXX\" Version=\"2.0\"><MSG Type=\"SC_CMD_GENERIC_COMMAND_REPLY\">"
      "<P Name=\"ReturnCode\" Value=\"0\"/><P Name=\"ErrorDescription\" Value=\"SC_CMD_GENERIC_COMMAND_REPLY\"/>"
      "</MSG></Document>";
  EXPECT_EQ(xml, doc);
  const std::string b = block(2110);
  EXPECT_EQ(b.size(), 16u + 5 + doc.size() + 3 + 4);
  EXPECT_EQ(b, z("SLF_PRODUCT_QUAV") + z("SRC-1") + z(doc) + std::string(4, '\0'));
  EXPECT_TRUE(parses(doc, dir));
}

TEST_F(MessageUtil, EveryBuilderLogsItsStepsAtInfo) {
  std::string xml;
  const unsigned char one = 1;
  EN_SendPLGetDataMsgReply(nullptr, "T", "S", "", "D", 1, &one);
  EN_SendPLSetDataMsgReply(nullptr, "T", "S", xml, 0);
  EN_SendPLStartRedAlertReply(nullptr, "T", "S", 0);
  EN_SendPLStopRedAlertReply(nullptr, "T", "S", 0);
  xml.clear();
  EN_SendGenericCommandReply(nullptr, "T", "S", xml);
  std::istringstream lines(logText());
  std::map<std::string, int> in, out;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("INFO") == std::string::npos) continue;
    for (const char *f : {"EN_SendPLGetDataMsgReply", "EN_SendPLSetDataMsgReply", "EN_SendPLStartRedAlertReply",
                          "EN_SendPLStopRedAlertReply", "EN_SendGenericCommandReply"}) {
      if (l.find(f) == std::string::npos) continue;
      if (l.find("step in.") != std::string::npos) ++in[f];
      if (l.find("step out.") != std::string::npos) ++out[f];
    }
  }
  EXPECT_EQ(in.size(), 5u);
  EXPECT_EQ(out.size(), 5u);
}

// A set-data request as it arrives: the block length, then the block.
MsgbufDesc *request(uint32_t field, const std::string &block, std::string &keep) {
  keep = be32(field) + block;
  MsgbufDesc *m = nullptr;
  EXPECT_EQ(0, NBX_attachMsgbufDesc(&m, keep.data(), static_cast<uint32_t>(keep.size())));
  return m;
}
void release(MsgbufDesc *m) {
  void *a = nullptr;
  uint32_t n = 0;
  NBX_detachMsgbufDesc(m, &a, &n);
}

TEST_F(MessageUtil, SetDataRequestReaderTakesOnlyAWholeRequest) {
  struct Case {
    const char *what;
    std::string block;
    int32_t field;  // -1: the block's length
    bool ok, taken;
    uint32_t len;
  };
  const std::string texts = z("T") + z("S") + z("<x/>");
  const Case cases[] = {
      {"whole", texts + z("D-1") + be32(3) + "abc", -1, true, true, 3},
      {"blob length one too many", texts + z("D-1") + be32(4) + "abc", -1, true, false, 4},
      {"empty data id", texts + z("") + be32(3) + "abc", -1, true, false, 3},
      {"no room for the length", texts + z("D-1") + "ab", -1, false, false, 77},
      {"texts not ended", texts + "D-1", -1, false, false, 77},
      {"N zero", texts + z("D-1") + be32(0), 0, false, false, 77},
      {"N over 1 MiB", texts + z("D-1") + be32(0), 0x100001, false, false, 77},
      {"N beyond the buffer", texts + z("D-1") + be32(0), 200, false, false, 77},
  };
  for (const Case &c : cases) {
    std::string keep, id = "id?", xml = "xml?";
    uint32_t len = 77;
    OS::CAutoPtr<unsigned char> blob;
    MsgbufDesc *m = request(c.field < 0 ? static_cast<uint32_t>(c.block.size()) : static_cast<uint32_t>(c.field),
                            c.block, keep);
    const int rc = EN_CopyBlobFromMsgBuf(m, id, xml, len, blob);
    EXPECT_EQ(rc == 0, c.ok) << c.what << " " << rc;
    EXPECT_EQ(len, c.len) << c.what;
    EXPECT_EQ(id, c.taken ? "D-1" : "id?") << c.what;
    EXPECT_EQ(blob.get() != nullptr, c.taken) << c.what;
    if (c.taken) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(blob.get()), 3), "abc");
    }
    if (!c.ok) {
      EXPECT_EQ(xml, "xml?") << c.what;
    }
    release(m);

    // The data-id reader over the same request.
    id = "id?";
    m = request(c.field < 0 ? static_cast<uint32_t>(c.block.size()) : static_cast<uint32_t>(c.field), c.block, keep);
    const int r2 = EN_CopyDataIDFromMsgBuf(m, id);
    if (c.field == 0 || c.field > 0x100000 || c.field == 200) {
      EXPECT_NE(r2, 0) << c.what;
    }
    if (r2 != 0) {
      EXPECT_EQ(id, "id?") << c.what;
    }
    release(m);
  }
  EXPECT_NE(logText().find("Invalid HXL Blob data!"), std::string::npos);
}

TEST_F(MessageUtil, PayloadWritersStayInTheirRoom) {
  unsigned char b[8];
  memset(b, 0x77, sizeof b);
  EXPECT_EQ(PutUCharIntoBlob(reinterpret_cast<const unsigned char *>("x"), 0, b, sizeof b), b + 1);
  EXPECT_EQ(b[0], 0);
  memset(b, 0x77, sizeof b);
  EXPECT_EQ(PutCharIntoBlob("abc", b, 2), b + 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 3), "ab\x77");
  EXPECT_EQ(PutIntIntoBlob(-2, b, sizeof b), b + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), std::string("\xFF\xFF\xFF\xFE", 4));
  memset(b, 0x77, sizeof b);
  EXPECT_EQ(PutCharIntoBlob(nullptr, b, sizeof b), b);
  EXPECT_EQ(PutUCharIntoBlob(nullptr, 3, b, sizeof b), b);
  EXPECT_EQ(PutCharIntoBlob("abc", nullptr, 8), nullptr);
  EXPECT_EQ(PutIntIntoBlob(1, nullptr, 8), nullptr);
  EXPECT_EQ(b[0], 0x77);
}

}  // namespace
