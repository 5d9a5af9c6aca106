// The helper log writer: event texts made readable, and entries written
// through the log framework and read back from the readable text log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fxh/fx_helpr_filters.h"
#include "fxh/fx_hprex.h"
#include "test_util.h"
#include "vx_locale.h"

namespace {

// The 256-byte buffer bounds every expected text in these tests. It starts uninitialised, so the
// localizer has to leave a terminated string in it even for a null text, or the returned string
// would be built from garbage.
std::string localize(const char* t) {
  char out[256];
  fx_hfx_localizeEventText(t, out, sizeof out);
  return out;
}

// Reads the matching files in the order the directory gives them, so line numbers mean something
// only while one file holds the entries. A directory that can't be opened gives an empty result,
// which the size check in the test then reports.
std::vector<std::string> logLines(const std::string& dir) {
  std::vector<std::string> lines;
  DIR* d = opendir(dir.c_str());
  if (!d) return lines;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "fltx", 4) != 0) continue;
    std::string text = readFile(dir + "/" + e->d_name);
    size_t p = 0;
    // Text after the last newline is dropped: "a\nb" gives just "a". An entry therefore counts
    // once its newline has been written.
    for (size_t nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1) lines.push_back(text.substr(p, nl - p));
  }
  closedir(d);
  return lines;
}

void setText(char* field, size_t size, const char* text) {
  std::strncpy(field, text, size - 1);
  // strncpy leaves the field without a terminator when the text is size - 1 bytes or longer, so
  // the last byte is set by hand. The size is the whole field and must be at least 1.
  field[size - 1] = 0;
}

}  // namespace

TEST(HelperLogWriter, MarkersBecomeReadableText) {
  EXPECT_EQ(localize("<<<MSGSZ>>>123"), "Message size: 123");
  EXPECT_EQ(localize("<<<ATTSZ>>>5<<<GT>>>4 and <<<ATTSZ>>>6"),
            "Attachment size: 5, violates the rule. It is greater than 4 and Attachment size: 6");
  EXPECT_EQ(localize("plain text"), "plain text");
  EXPECT_EQ(localize(nullptr), "");
  uint32_t v[4] = {};
  libfx_hprex(&v[0], &v[1], &v[2], &v[3]);
  // Weighted and summed, 5, 22 and 1032 give 5000000 + 220000 + 1032 = 5221032, which one
  // comparison checks.
  EXPECT_EQ(v[0] * 1000000 + v[1] * 10000 + v[2] * 1000 + v[3], 5u * 1000000 + 22u * 10000 + 1032u);
}

TEST(HelperLogWriter, EntriesReadBackWithTheirAttributes) {
  TempDir d;
  const char* bin = std::getenv("KIVO_BIN");
  std::string ldf = std::string(bin ? bin : "bin") + "/slf2.ldf";
  // The body changes the working directory, the locale and the installed log writer. That state
  // belongs to the whole process, so it is kept out of the one running the other tests.
  EXPECT_TRUE(inChild([&] {
    if (chdir(d.path().c_str()) != 0) return false;
    writeFile("slf2.ldf", readFile(ldf));
    int32_t st = 0;
    tagFxSMsgLogInfo msg{};
    // The second value is the index of the filter that fired, here 0 for "Rule 1". The first value
    // 2 is logged as action=7, and the 1 in the later event as action=6.
    tagFxSActionInfo ev{2, 0, "body", "<<<EXPSN>>>beta"};
    tagFxSActionInfo* evs[] = {&ev};
    vxfx_hfx_writeLog(&st, nullptr, &msg, evs, 1);
    EXPECT_EQ(uint32_t(st), 0x81D10008u);
    // Cleared so that the next check can't pass on the word left by the previous call.
    st = 0;
    vxfx_hfx_initLogWriter(&st, nullptr, "fltx", 9);
    EXPECT_EQ(uint32_t(st), 0x81D10008u);

    st = 0;
    tagFxData* so = vxfx_hf_allocScanOption(&st, "us-ascii", "Global Policy");
    tagFxData* f = vxfx_hf_composeStandardFilter(&st, "us-ascii", "Rule 1", 0, 0, 0, 0, "alpha", 1, 0, "beta", 1, 0,
                                                 "", 0);
    vxfx_hf_addFiltertoScanOption(&st, so, f);
    vxfx_hfx_writeLog(&st, so, &msg, evs, 1);  // no writer installed
    EXPECT_EQ(uint32_t(st), 0x81D10001u);

    st = 0;
    std::string logs = d.path() + "/logs";
    vxfx_hfx_initLogWriter(&st, logs.c_str(), "fltx", 3);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(vx_I18N_get_locale(), vx_LOCALE_JAPAN);
    vxfx_hfx_initLogWriter(&st, logs.c_str(), "fltx", 4294967295u);
    // The writer is set up again without an uninit in between. The number 3 selected Japan,
    // 4294967295 brings US back, and 12 still shows US.
    EXPECT_EQ(vx_I18N_get_locale(), vx_LOCALE_US);
    vxfx_hfx_initLogWriter(&st, logs.c_str(), "fltx", 12);
    EXPECT_EQ(vx_I18N_get_locale(), vx_LOCALE_US);
    vxfx_hfx_initLogWriter(&st, logs.c_str(), "fltx", 9);
    EXPECT_EQ(st, 0);

    setText(msg.szMessageId, sizeof msg.szMessageId, "MID-1");
    setText(msg.szSender, sizeof msg.szSender, "alice@example.org");
    setText(msg.szRecipient, sizeof msg.szRecipient, "bob@example.org");
    setText(msg.szSubject, sizeof msg.szSubject, "alpha");
    setText(msg.szQuarantineArea, sizeof msg.szQuarantineArea, "Q1");
    // The spelling matters: this exact text is logged as message_action=4, while "SHRED" further
    // down is logged as 0.
    msg.pszMessageAction = "QUARNTINE";
    tagFxSActionInfo other{1, 0, "subject", "<<<MSGSZ>>>77"};
    tagFxSActionInfo* two[] = {&ev, &other};
    vxfx_hfx_writeLog(&st, so, &msg, two, 2);
    EXPECT_EQ(st, 0);
    // A count of 0 is no error and adds no line, so the total stays at two lines here plus one
    // from the last call.
    vxfx_hfx_writeLog(&st, so, &msg, two, 0);
    EXPECT_EQ(st, 0);
    msg.pszMessageAction = "SHRED";
    tagFxSActionInfo past{2, 5, "body", "x"};  // no filter at that index
    tagFxSActionInfo* three[] = {&past};
    vxfx_hfx_writeLog(&st, so, &msg, three, 1);
    vxfx_hfx_uninitLogWriter(&st);
    vxfx_hfx_uninitLogWriter(&st);

    std::vector<std::string> lines = logLines(logs);
    EXPECT_EQ(lines.size(), 3u);
    // The size check above doesn't stop the test, so the index is tested first and a missing line
    // becomes a failed expectation instead of a read past the end.
    auto has = [&](size_t i, const std::string& part) {
      return i < lines.size() && lines[i].find(part) != std::string::npos;
    };
    EXPECT_TRUE(has(0,
                    "action=7 message_action=4 sender=alice@example.org recipient=bob@example.org subject=alpha "
                    "policy_name=Global Policy policy_content=Keyword expression: beta message_id=MID-1 "
                    "quarantine_area_name=Q1 filter_name=Rule 1 filter_content=Keyword expression: beta "
                    "filter_type=4"))
        << (lines.empty() ? "" : lines[0]);
    EXPECT_TRUE(has(1, "action=6 message_action=4 "));
    EXPECT_TRUE(has(1, "policy_content=Message size: 77 "));
    EXPECT_TRUE(has(2, "action=7 message_action=0 "));
    // With no filter at index 5 the name is empty and the type 0, but the event text "x" is still
    // logged.
    EXPECT_TRUE(has(2, "filter_name= filter_content=x filter_type=0"));
    vxfx_hf_freeScanOption(&st, so);
    return true;
  }));
}
