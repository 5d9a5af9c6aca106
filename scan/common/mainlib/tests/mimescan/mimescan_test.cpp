// MimeScanner over MIME mail files with the stand-in engine's test viruses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kvbodywalk.h"
#include "kvengine_util.h"
#include "kvmime.h"
#include "kvmimescan.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvrules.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

std::string b64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(t[(v >> k) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string attachment(const std::string& name, const std::string& data) {
  return "Content-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\n\r\n" + b64(data) + "\r\n";
}

std::string multipart(const std::string& boundary, const std::vector<std::string>& parts,
                      const std::string& extraHeader = "") {
  std::string m = "From: alice@kivo.test\r\nTo: bob@kivo.test\r\nSubject: test\r\nMIME-Version: 1.0\r\n" +
                  extraHeader + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p;
  return m + "--" + boundary + "--\r\n";
}

const std::string kBody = "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello Bob\r\n";

class Mime : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::installEngine(dir);
    engine = std::make_unique<kvtest::Engine>();
    ASSERT_EQ(engine->init, 0);
    rec = engine->rec;
    tmp = dir.file("tmp/");
    std::filesystem::create_directories(tmp);
    kvCopy(rec->TempDirBuffer, tmp.c_str(), sizeof rec->TempDirBuffer);
    std::strcpy(rec->ActionOnVirusBuffer, "D");
    std::strcpy(rec->ActionOnNonCleanBuffer, "D");
    std::strcpy(rec->ErrorLogBuffer, "kvvlog.nsf");
    rec->MailBodyScan = 1;
    kvtest::ensureDb("kvvlog.nsf");
    kvtest::ensureDb("mail.box");
    ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
    ASSERT_EQ(NSFNoteCreate(hDb, &hNote), NOERROR);
    viruscount = 0;
    virus_in_OLE = 0;
    schon_kreiert = 0;
    mail = dir.file("mail.eml");
  }
  void TearDown() override {
    NSFNoteClose(hNote);
    NSFDbClose(hDb);
    engine.reset();
  }
  int32_t scan(WORD pic = 1) {
    picture = pic;
    int32_t counter = 0;
    int32_t r = MimeScanner(hNote, mail.c_str(), &found, rec, &link, &counter, &engineResult, &picture, &filterResult,
                            &stop, blockCode, ruleAction, 0, &filterAction, 1, 0);
    EXPECT_EQ(counter, 0) << "every part file is removed";
    return r;
  }
  // The decoded parts of the mail file now.
  std::vector<std::string> parts() {
    std::vector<std::string> out;
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), KV_IS_SMTPMail(mail.c_str(), nullptr, 0));
    if (!h) return out;
    for (int n = 0; n < KV_nCountAttachments(h); ++n) {
      std::string p = dir.file("part" + std::to_string(n));
      KV_bExtract(h, n, p.c_str(), nullptr);
      out.push_back(kvtest::readFile(p));
    }
    KV_bClose(h);
    return out;
  }

  kvtest::DataDir dir;
  std::unique_ptr<kvtest::Engine> engine;
  KonfigFelder* rec = nullptr;
  std::string tmp, mail;
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
  EventLinkRecord link{};
  int32_t found = 0, engineResult = 0, filterResult = 0, stop = 0;
  WORD picture = 0, filterAction = 0;
  char blockCode[4] = "", ruleAction[512] = "";
};

TEST_F(Mime, InfectedAttachmentIsReplacedByTheWarningPicture) {
  kvtest::writeFile(mail, multipart("b1", {kBody, attachment("virus.com", kvtest::eicar())}));
  EXPECT_EQ(scan(), 2);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(filterResult, 0);
  EXPECT_EQ(viruscount, 1);
  auto p = parts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(p[0].find("Hello Bob"), std::string::npos);
  EXPECT_EQ(p[1], kvtest::readFile(dir.file("warning2.bmp")));
  EXPECT_EQ(std::string(Fn_Vn_A[0].code), "DD");
  EXPECT_STREQ(Fn_Vn_A[0].fileName, "virus.com");
}

// The name of an infected part, listed by the notifications, is cut to its
// 512 bytes before a whole character, never inside one.
TEST_F(Mime, ALongPartNameIsListedCutBetweenCharacters) {
  const std::string wide = kvtest::lmbcs("日本");  // two characters of three bytes each
  ASSERT_EQ(wide.size(), 6u);
  struct {
    size_t ascii;  // bytes before the wide characters
    size_t kept;   // bytes of them within the 512
  } cases[] = {{509, 3}, {510, 0}, {511, 0}, {506, 6}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ascii);
    // The name in UTF-8, percent-escaped with its charset.
    std::string name = "UTF-8''" + std::string(c.ascii, 'a') + "%E6%97%A5%E6%9C%AC.com";
    std::string part = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: attachment; filename*=" + name + "\r\n\r\n" + b64(kvtest::eicar()) +
                       "\r\n";
    kvtest::writeFile(mail, multipart("b1", {kBody, part}));
    viruscount = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem));
    EXPECT_EQ(scan(), 2);
    std::string got = Fn_Vn_A[0].fileName;
    EXPECT_EQ(got.size(), c.ascii + c.kept);
    EXPECT_EQ(got.substr(got.size() > 8 ? got.size() - 8 : 0), (std::string(8, 'a') + wide.substr(0, c.kept)).substr(c.kept));
  }
}

// A cleaned part goes back into the mail; with MailNotInfected set, the
// finding is told with the task's "cleaned" text rather than the plain one.
TEST_F(Mime, CleanedAttachmentIsPutBackWithTheCleanedText) {
  std::strcpy(rec->ActionOnVirusBuffer, "A");
  std::string infected = std::string("head ") + kvtest::cleanableVirus() + " tail";
  for (const char* notInfected : {"", "cleaned"}) {
    SCOPED_TRACE(notInfected);
    std::strcpy(rec->MailNotInfectedBuffer, notInfected);
    viruscount = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem));
    kvtest::writeFile(mail, multipart("b1", {kBody, attachment("report.txt", infected)}));
    EXPECT_EQ(scan(), 2);
    auto p = parts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].find(kvtest::cleanableVirus()), std::string::npos) << p[1];
    EXPECT_NE(p[1].find("head"), std::string::npos) << p[1];
    EXPECT_EQ(std::string(Fn_Vn_A[0].code), "AA");
    std::string want = ReadErrorString(*notInfected ? rec->TaskKind + 10 : 104);
    EXPECT_EQ(std::string(Fn_Vn_A[0].actionText), want);
    EXPECT_EQ(std::string(ErrorMessageBuffer), want);
  }
}

TEST_F(Mime, CleanMailIsLeftAlone) {
  std::string m = multipart("b1", {kBody, attachment("fine.txt", "nothing here")});
  kvtest::writeFile(mail, m);
  EXPECT_EQ(scan(), 1);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(kvtest::readFile(mail), m);
}

TEST_F(Mime, ForwardedMailGetsItsInnerAttachmentReplaced) {
  std::string inner = multipart("in1", {kBody, attachment("inner.com", kvtest::eicar())});
  kvtest::writeFile(mail, multipart("out1", {kBody, "Content-Type: message/rfc822\r\n\r\n" + inner}));
  EXPECT_EQ(scan(), 2);
  EXPECT_EQ(found, 1);
  std::string now = kvtest::readFile(mail);
  EXPECT_EQ(now.find("X5O!P%@AP"), std::string::npos);
  EXPECT_EQ(now.find(b64(kvtest::eicar()).substr(0, 40)), std::string::npos) << now;
}

TEST_F(Mime, NestingDeeperThanTheLimitReportsMinusFive) {
  dir.ini("KIVO_MIME_MAX_RECURSION", "1");
  std::string inner2 = multipart("in2", {kBody, attachment("deep.txt", "deep")});
  std::string inner = multipart("in1", {kBody, "Content-Type: message/rfc822\r\n\r\n" + inner2});
  kvtest::writeFile(mail, multipart("out1", {kBody, "Content-Type: message/rfc822\r\n\r\n" + inner}));
  scan();
  EXPECT_EQ(engineResult, -5);
}

TEST_F(Mime, EncryptedMailIsStoppedWhenTheSettingSaysSo) {
  std::strcpy(rec->USEncryptedYNBuffer, "Y");
  kvtest::writeFile(mail, "From: a@kivo.test\r\nTo: b@kivo.test\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/encrypted; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n");
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(stop, 3);
}

TEST_F(Mime, InfectedBodyBlocksTheWholeMail) {
  for (const char* action : {"A", "D", "Q"}) {
    SCOPED_TRACE(action);
    std::strcpy(rec->ActionOnVirusBuffer, action);
    viruscount = 0;
    filterResult = 0;
    kvtest::writeFile(mail, multipart("b1", {"Content-Type: text/plain\r\n\r\n" + std::string(kvtest::eicar()) +
                                                 "\r\n",
                                             attachment("fine.txt", "fine")}));
    scan();
    EXPECT_EQ(filterResult, -1);
    // Code and text both tell that the mail was deleted.
    EXPECT_STREQ(Fn_Vn_A[0].code, "BB");
    EXPECT_STREQ(Fn_Vn_A[0].actionText, ReadErrorString(98));
  }
}

TEST_F(Mime, UuencodedAttachmentIsFoundAndReplaced) {
  std::string uu = dir.file("uu.txt");
  kvtest::writeFile(dir.file("v.com"), kvtest::eicar());
  ASSERT_EQ(kvtest::run({"/usr/bin/python3", "-c",
                         "import binascii,sys\nd=open(sys.argv[1],'rb').read()\n"
                         "o=open(sys.argv[2],'w')\no.write('From: a@kivo.test\\r\\nTo: b@kivo.test\\r\\nSubject: uu\\r\\n"
                         "\\r\\nsee attached\\r\\n\\r\\nbegin 644 v.com\\r\\n')\n"
                         "for i in range(0,len(d),45): o.write(binascii.b2a_uu(d[i:i+45]).decode().rstrip('\\n')+'\\r\\n')\n"
                         "o.write('`\\r\\nend\\r\\n')\n",
                         dir.file("v.com"), mail}),
            0);
  (void)uu;
  EXPECT_EQ(scan(), 2);
  EXPECT_EQ(viruscount, 1);
  EXPECT_EQ(kvtest::readFile(mail).find("X5O!P"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Mime, BinHexAttachmentIsFoundAndReplaced) {
  std::string src = dir.file("v.com"), hqx = dir.file("v.hqx");
  kvtest::writeFile(src, kvtest::eicar());
  ASSERT_GE(encode_binhex4(src.c_str(), "v.com", hqx.c_str()), 0);
  std::string encoded = kvtest::readFile(hqx);
  ASSERT_NE(encoded.find("BinHex"), std::string::npos) << encoded;
  kvtest::writeFile(mail, "From: a@kivo.test\r\nTo: b@kivo.test\r\nSubject: hqx\r\n\r\nsee attached\r\n\r\n" + encoded);
  EXPECT_EQ(scan(), 2);
  EXPECT_EQ(viruscount, 1);
  std::string now = kvtest::readFile(mail);
  EXPECT_NE(now, "From: a@kivo.test\r\nTo: b@kivo.test\r\nSubject: hqx\r\n\r\nsee attached\r\n\r\n" + encoded);
  EXPECT_NE(now.find("see attached"), std::string::npos);
}

// ScanAttachment on the first attachment object of a native MIME note, as the
// object walk hands it over.
class Attachment : public Mime {
 protected:
  struct Outcome {
    int result = 0;
    int32_t handled = 0, engineReported = 0, stillToHandle = 1, deleted = 0, filter = 0, block = 0;
    char previous = 0;
    int virusCount = 0;
    uint16_t encoding = 0;
  };
  // beforeScan runs between the extraction of the object and its scan.
  Outcome scanFirstAttachment(const std::string& message, const std::function<void()>& beforeScan = {}) {
    Outcome o;
    NSFNoteClose(hNote);
    EXPECT_EQ(NSFNoteCreate(hDb, &hNote), NOERROR);
    EXPECT_EQ(NotesSimMimeToNote(hNote, message.data(), static_cast<DWORD>(message.size()), nullptr, nullptr, 0),
              NOERROR);
    EXPECT_EQ(vxInitR5MailStructure(hNote, rec), 0);
    EXPECT_EQ(vxInitAndFillUpR5DFileStructList(hNote), 0);
    EXPECT_EQ(vxInitAndFillUpR5FirstBodyStruct(hNote), 0);
    for (int guard = 0; guard < 20 && !vxGetSearchForRemainingDFileObjectsFlag(); ++guard) {
      EXPECT_EQ(vxR5SearchScanObject(hNote), 0);
      if (vxGetR5MailStructKindOfMailObject() == VX_R5_OBJECT_IS_ATTACHMENT) break;
      vxResetFilterR5NotesBody();
    }
    EXPECT_EQ(vxGetR5MailStructKindOfMailObject(), VX_R5_OBJECT_IS_ATTACHMENT);
    EXPECT_EQ(vxGetR5MailObjectAndInfo(hDb, hNote, rec, 1), 0);
    o.encoding = vxGetR5MailStructwTransferEncoding();
    const char* temp = vxGetR5MailStructTempFileNameNat();
    std::string path = temp ? temp : "";
    VirusArrEntry* list = nullptr;
    int32_t type = 0, subtype = 0;
    WORD action = 0;
    char block[4] = "", rule[512] = "";
    if (beforeScan) beforeScan();
    o.result = ScanAttachment(hDb, hNote, vxGetBlockidPtrFromCurrentR5DFileStruct(), path.c_str(), 5, &o.handled,
                              rec, &link, &list, nullptr, &o.engineReported, 0, &o.stillToHandle, &o.previous,
                              &o.deleted, "part.bin", 0, &o.filter, &o.block, block, rule, &action, &type, &subtype);
    for (VirusArrEntry* v = list; v; v = v->next) ++o.virusCount;
    free_virus_info(list);
    vxCleanUpR5MailStructureHandling();
    return o;
  }
};

// A message/partial fragment is judged by the result group of -998 even when
// the engine finds nothing in it.
TEST_F(Attachment, APartialMessagePartGoesToTheOtherGroup) {
  std::strcpy(rec->USOtherYNBuffer, "Y");
  std::strcpy(rec->USActionOtherBuffer, "D");
  std::strcpy(rec->ActionOnVirusBuffer, "A");
  Outcome o = scanFirstAttachment(multipart(
      "b1", {kBody, "Content-Type: message/partial; id=\"frag1\"; number=1; total=2\r\n"
                    "Content-Disposition: attachment; filename=\"part.bin\"\r\n\r\nnothing harmful here\r\n"}));
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.handled, 1);
  EXPECT_EQ(o.engineReported, 1);
  EXPECT_EQ(o.stillToHandle, 0);
  EXPECT_EQ(o.previous, 'A');
  EXPECT_EQ(rec->ActionOnVirusBuffer[0], 'D');
  EXPECT_EQ(rec->GroupCount, 1);
}

// The engine failing on an object, with a code of its own table or not, puts
// the object in the group of other unscannable items: with that group set to
// delete, the object is deleted, never passed as if it had been scanned.
const struct EngineFault {
  const char* fault;  // QORE_FAIL_OPEN: every file open fails with this status
  const char* what;
} kEngineFaults[] = {{"0:-94", "cannot be read (a code of the table)"},
                     {"0:-3", "its size cannot be had"},
                     {"0:-1", "an invalid resource"},
                     {"0:-4", "no pattern"},
                     {"0:7", "a positive failure value"}};

TEST_F(Attachment, AnObjectTheEngineFailsOnIsInTheOtherGroup) {
  std::strcpy(rec->USOtherYNBuffer, "Y");
  std::strcpy(rec->USActionOtherBuffer, "D");
  for (const EngineFault& c : kEngineFaults) {
    SCOPED_TRACE(c.what);
    std::strcpy(rec->ActionOnVirusBuffer, "A");
    rec->GroupCount = 0;
    setenv("QORE_FAIL_OPEN", c.fault, 1);
    Outcome o = scanFirstAttachment(multipart("b1", {kBody, attachment("v.com", kvtest::eicar())}));
    unsetenv("QORE_FAIL_OPEN");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.handled, 1);
    EXPECT_EQ(o.engineReported, 1);
    EXPECT_EQ(o.stillToHandle, 0);
    EXPECT_EQ(o.previous, 'A');
    EXPECT_EQ(rec->ActionOnVirusBuffer[0], 'D');
    EXPECT_EQ(rec->GroupCount, 1);
  }
}

TEST_F(Mime, APartTheEngineFailsOnIsInTheOtherGroup) {
  rec->MailBodyScan = 0;  // the attachment alone goes to the engine
  std::strcpy(rec->USOtherYNBuffer, "Y");
  std::strcpy(rec->USActionOtherBuffer, "D");
  for (const EngineFault& c : kEngineFaults) {
    SCOPED_TRACE(c.what);
    viruscount = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem));
    kvtest::writeFile(mail, multipart("b1", {kBody, attachment("v.com", kvtest::eicar())}));
    setenv("QORE_FAIL_OPEN", c.fault, 1);
    int32_t r = scan();
    unsetenv("QORE_FAIL_OPEN");
    EXPECT_EQ(r, 2);
    EXPECT_EQ(engineResult, -4);
    EXPECT_STREQ(Fn_Vn_A[0].code, "UD");
    EXPECT_STREQ(Fn_Vn_A[0].fileName, "v.com");
    auto p = parts();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1], kvtest::readFile(dir.file("warning2.bmp")));
  }
}

// Files written by this process end at a size while it lives (a full disk).
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &was);
    oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, oldHandler);
  }
  struct rlimit was {};
  void (*oldHandler)(int) = nullptr;
};

// A part whose decoded file the disk cut short is unscannable: the cut file
// is never scanned as if it were the part (the virus lies past the cut).
TEST_F(Mime, APartCutShortByAFullDiskIsInTheOtherGroup) {
  rec->MailBodyScan = 0;
  std::strcpy(rec->USOtherYNBuffer, "Y");
  std::strcpy(rec->USActionOtherBuffer, "D");
  const std::string payload = std::string(600 * 1024, 'a') + "KIVO-TEST-VIRUS-PERMANENT-2C81D4";
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "disk full" : "room enough");
    viruscount = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem));
    std::string encoded = b64(payload), lines;
    for (size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
    kvtest::writeFile(mail, multipart("b1", {kBody, "Content-Type: application/octet-stream; name=\"big.com\"\r\n"
                                                    "Content-Transfer-Encoding: base64\r\n\r\n" + lines}));
    int32_t r = 0;
    {
      std::unique_ptr<FileSizeLimit> limit;
      if (full) limit = std::make_unique<FileSizeLimit>(256 * 1024);
      r = scan();
    }
    EXPECT_EQ(r, 2);
    EXPECT_STREQ(Fn_Vn_A[0].code, full ? "UD" : "DD");
    EXPECT_STREQ(Fn_Vn_A[0].fileName, "big.com");
    if (full) {
      EXPECT_EQ(engineResult, -4);
    }
  }
}

// A mail whose file cannot be written anew after a part was replaced (the
// disk full) still holds the infected part: it is blocked as a whole, never
// handed back as the rewritten mail.
TEST_F(Mime, AMailThatCannotBeWrittenAnewIsBlocked) {
  std::string encoded = b64(std::string(300 * 1024, 'c')), lines;
  for (size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
  const std::string clean = "Content-Type: application/octet-stream; name=\"big.dat\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n" + lines;
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "disk full" : "room enough");
    viruscount = 0;
    stop = 0;
    const std::string m = multipart("b1", {kBody, clean, attachment("virus.com", kvtest::eicar())});
    kvtest::writeFile(mail, m);
    int32_t r = 0;
    {
      std::unique_ptr<FileSizeLimit> limit;
      if (full) limit = std::make_unique<FileSizeLimit>(350 * 1024);
      r = scan();
    }
    EXPECT_EQ(viruscount, 1);
    EXPECT_EQ(r, full ? 1 : 2);
    EXPECT_EQ(stop, full ? 2 : 0);  // blocked as not rewritten
    EXPECT_EQ(kvtest::readFile(mail) == m, full);
  }
}

// A part whose replacement cannot be put into the mail (the scan's file of
// it cannot be moved aside) is still the infected original: the mail is
// blocked, and neither told as cleaned nor handed back as rewritten.
TEST_F(Mime, APartThatCannotBeReplacedBlocksTheMail) {
  std::strcpy(rec->ActionOnVirusBuffer, "A");
  const std::string inner = multipart("in1", {kBody, attachment("inner.com", kvtest::eicar())});
  const struct {
    const char* name;
    std::string mail;
    const char* partName;  // of the part whose replacement fails
  } cases[] = {
      {"cleaned attachment", multipart("b1", {kBody, attachment("report.txt", std::string("head ") +
                                                                                   kvtest::cleanableVirus() + " tail")}),
       "report.txt"},
      {"rewritten attached mail", multipart("out1", {kBody, "Content-Type: message/rfc822\r\n\r\n" + inner}), nullptr},
  };
  AttachmentNameBuffer1[0] = 0;
  for (int i = 0; i < 40; ++i) {
    char name[8192];
    MyBildeNativeDateiNamen(rec->TempDirBuffer, i, name);
    // A directory where the part file would be moved aside.
    std::filesystem::create_directories(std::string(name) + "_n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viruscount = 0;
    stop = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem) * 2);
    kvtest::writeFile(mail, c.mail);
    int32_t r = scan();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(filterResult, -1);
    int last = viruscount - 1;
    ASSERT_GE(last, 0);
    EXPECT_EQ(std::string(Fn_Vn_A[last].code), "BB");
    EXPECT_EQ(std::string(Fn_Vn_A[last].actionText), ReadErrorString(98));
    if (c.partName) {
      EXPECT_STREQ(Fn_Vn_A[last].fileName, c.partName);
    }
  }
}

// A part that cannot take the warning picture (no temporary file can be
// had for its new form) is still the infected original: the mail is
// blocked, never told as deleted or quarantined and handed back as rewritten.
TEST_F(Mime, APartThatCannotTakeTheWarningPictureBlocksTheMail) {
  rec->MailBodyScan = 0;
  std::strcpy(rec->USOtherYNBuffer, "Y");
  std::strcpy(rec->USActionOtherBuffer, "D");
  const std::string mimeTemp = dir.file("mimetemp/");
  setKVTempDir(0, mimeTemp.c_str());
  // The MIME library's temporary files are numbered in turn: the next number.
  auto next = [] {
    char name[4096];
    EXPECT_EQ(getKVTempFileName(name, sizeof name), 1);
    std::string n(name);
    return std::make_pair(n.substr(0, n.size() - 8), std::stoul(n.substr(n.size() - 8), nullptr, 16));
  };
  const struct {
    const char* name;
    const char* onVirus;
    const char* onNonClean;
    const char* engineFault;  // QORE_FAIL_OPEN, or none
  } cases[] = {{"deleted", "D", "D", nullptr},
               {"quarantined", "Q", "D", nullptr},
               {"uncleaned and deleted", "A", "D", nullptr},
               {"uncleaned and quarantined", "A", "Q", nullptr},
               {"unscannable and deleted", "D", "D", "0:-3"}};
  // A text part after it (not given to the engine), whose own scan must not
  // undo the block.
  const std::string m = multipart(
      "b1", {kBody, attachment("virus.com", kvtest::eicar()), "Content-Type: text/plain\r\n\r\nlater text\r\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viruscount = 0;
    schon_kreiert = 0;
    stop = 0;
    std::strcpy(rec->ActionOnVirusBuffer, c.onVirus);
    std::strcpy(rec->ActionOnNonCleanBuffer, c.onNonClean);
    if (c.engineFault) setenv("QORE_FAIL_OPEN", c.engineFault, 1);
    // A first scan counts the files it makes; the picture's is the last one.
    kvtest::writeFile(mail, m);
    auto before = next();
    EXPECT_EQ(scan(), 2);
    unsigned long made = next().second - before.second - 1;
    // The second scan finds every name for the picture's file taken.
    viruscount = 0;
    schon_kreiert = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem));
    kvtest::writeFile(mail, m);
    auto at = next();
    std::vector<std::string> taken;
    for (unsigned long i = 0; i < 100; ++i) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08lx", at.second + made + i);
      taken.push_back(at.first + hex);
      std::filesystem::create_directories(taken.back());
    }
    int32_t r = scan();
    if (c.engineFault) unsetenv("QORE_FAIL_OPEN");
    for (const std::string& t : taken) std::filesystem::remove(t);
    // Handed back as rewritten, the mail would still hold the virus.
    EXPECT_NE(kvtest::readFile(mail).find(b64(kvtest::eicar()).substr(0, 40)), std::string::npos);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(filterResult, -1);
    EXPECT_STREQ(Fn_Vn_A[0].code, "BB");
    EXPECT_EQ(std::string(Fn_Vn_A[0].actionText), ReadErrorString(98));
    EXPECT_STREQ(Fn_Vn_A[0].fileName, "virus.com");
  }
}

// A warning picture that cannot be read gives a deleted or quarantined part
// no new form: the part stays, the mail is blocked, never handed back with
// an empty part told as deleted.
TEST_F(Mime, AWarningPictureThatCannotBeReadBlocksTheMail) {
  std::filesystem::remove(dir.file("warning2.bmp"));
  std::filesystem::create_directories(dir.file("warning2.bmp"));
  std::string uu;
  for (size_t i = 0; i < std::strlen(kvtest::eicar()); i += 45) {
    std::string chunk = std::string(kvtest::eicar()).substr(i, 45);
    uu.push_back(static_cast<char>(32 + chunk.size()));
    for (size_t j = 0; j < chunk.size(); j += 3) {
      unsigned a = static_cast<unsigned char>(chunk[j]);
      unsigned b = j + 1 < chunk.size() ? static_cast<unsigned char>(chunk[j + 1]) : 0;
      unsigned c = j + 2 < chunk.size() ? static_cast<unsigned char>(chunk[j + 2]) : 0;
      for (unsigned x : {a >> 2, ((a & 3) << 4) | (b >> 4), ((b & 15) << 2) | (c >> 6), c & 63})
        uu.push_back(x ? static_cast<char>(32 + x) : '`');
    }
    uu += "\r\n";
  }
  const struct {
    const char* name;
    const char* onVirus;
    std::string mail;
    std::string virus;  // as it stands in the mail file
  } cases[] = {
      {"base64, deleted", "D", multipart("b1", {kBody, attachment("virus.com", kvtest::eicar())}),
       b64(kvtest::eicar()).substr(0, 40)},
      {"base64, quarantined", "Q", multipart("b1", {kBody, attachment("virus.com", kvtest::eicar())}),
       b64(kvtest::eicar()).substr(0, 40)},
      {"uuencoded, deleted", "D",
       "From: a@kivo.test\r\nTo: b@kivo.test\r\nSubject: uu\r\n\r\nsee attached\r\n\r\nbegin 644 virus.com\r\n" + uu +
           "`\r\nend\r\n",
       uu.substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viruscount = 0;
    schon_kreiert = 0;
    stop = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem));
    std::strcpy(rec->ActionOnVirusBuffer, c.onVirus);
    kvtest::writeFile(mail, c.mail);
    int32_t r = scan();
    EXPECT_NE(kvtest::readFile(mail).find(c.virus), std::string::npos);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(filterResult, -1);
    EXPECT_STREQ(Fn_Vn_A[0].code, "BB");
    EXPECT_EQ(std::string(Fn_Vn_A[0].actionText), ReadErrorString(98));
    EXPECT_STREQ(Fn_Vn_A[0].fileName, "virus.com");
  }
}

// A part that a filter rule takes out of the mail and that cannot take the
// warning picture is still in the mail: the mail is blocked, never told as
// rid of the part. The later part's own (nested) scan must not undo that.
TEST_F(Mime, APartARuleTakesOutThatCannotTakeTheWarningPictureBlocksTheMail) {
  FilterRule rule;
  std::memset(&rule, 0, sizeof rule);
  rule.digits[2] = 1;  // an attachment rule
  rule.attachmentOnly = 1;
  kvCopy(rule.userFileTypesLmbcs, "*.com", sizeof rule.userFileTypesLmbcs);
  FilterRule* todo[1] = {&rule};
  filtertodo = todo;
  rec->FilterRules = &rule;
  rec->FilterCount = 1;
  const std::string mimeTemp = dir.file("mimetemp/");
  setKVTempDir(0, mimeTemp.c_str());
  auto next = [] {
    char name[4096];
    EXPECT_EQ(getKVTempFileName(name, sizeof name), 1);
    std::string n(name);
    return std::make_pair(n.substr(0, n.size() - 8), std::stoul(n.substr(n.size() - 8), nullptr, 16));
  };
  const std::string kept = "a program the rule keeps out";
  const struct {
    const char* name;
    std::string later;
  } cases[] = {{"a text part", "Content-Type: text/plain\r\n\r\nlater text\r\n"},
               {"an attached mail", "Content-Type: message/rfc822\r\n\r\n" +
                                        multipart("in1", {kBody, attachment("fine.txt", "nothing here")})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = multipart("b1", {kBody, attachment("tool.com", kept), c.later});
    // A first scan counts the files it makes up to the picture's.
    viruscount = 0;
    schon_kreiert = 0;
    kvtest::writeFile(mail, multipart("b1", {kBody, attachment("tool.com", kept), kBody}));
    auto before = next();
    EXPECT_EQ(scan(), 2);
    EXPECT_EQ(kvtest::readFile(mail).find(b64(kept)), std::string::npos);
    unsigned long made = next().second - before.second - 1;
    viruscount = 0;
    schon_kreiert = 0;
    std::memset(Fn_Vn_A, 0, sizeof(FoundItem));
    kvtest::writeFile(mail, m);
    auto at = next();
    std::vector<std::string> taken;
    for (unsigned long i = 0; i < 100; ++i) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08lx", at.second + made + i);
      taken.push_back(at.first + hex);
      std::filesystem::create_directories(taken.back());
    }
    int32_t r = scan();
    for (const std::string& t : taken) std::filesystem::remove(t);
    EXPECT_NE(kvtest::readFile(mail).find(b64(kept)), std::string::npos);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(filterResult, -1);
    EXPECT_STREQ(Fn_Vn_A[0].code, "BB");
    EXPECT_EQ(std::string(Fn_Vn_A[0].actionText), ReadErrorString(98));
    EXPECT_STREQ(Fn_Vn_A[0].fileName, "tool.com");
  }
  filtertodo = nullptr;
  rec->FilterRules = nullptr;
  rec->FilterCount = 0;
}

// A native MIME mail whose rewritten text cannot be written (the file for it
// cannot be made) is blocked as a whole: it still holds the infected part.
// It is told as a mail that could not be cleaned, never as one a filter rule
// blocked, and it is deleted as before.
TEST_F(Mime, ANativeMailThatCannotBeWrittenAnewIsToldAsNotCleaned) {
  const std::string m = multipart("b1", {kBody, attachment("virus.com", kvtest::eicar())});
  DBHANDLE db = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  ASSERT_EQ(NotesSimMimeToNote(note, m.data(), static_cast<DWORD>(m.size()), nullptr, nullptr, 0), NOERROR);
  NSFItemSetText(note, "From", "CN=Alice/O=Kivo", MAXWORD);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  NOTEID id = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &id);
  AttachmentNameBuffer1[0] = 0;
  // The mail's file is the first name, its two parts the third and fourth:
  // every later name is taken.
  for (int i = 5; i < 40; ++i) {
    char name[8192];
    MyBildeNativeDateiNamen(rec->TempDirBuffer, i, name);
    std::filesystem::create_directories(name);
  }
  KvMail mail;
  mail.hDb = db;
  mail.hNote = note;
  mail.noteId = id;
  mail.rec = rec;
  mail.pathNative = "mail.box";
  int32_t handled = 0;
  EXPECT_EQ(kvStageNativeMime(mail, &handled), KvStage::Done);
  // The part's own event, then the mail's.
  std::vector<std::string> seen;
  for (auto& row : kvtest::docs("kvvlog.nsf", "Events", {"I_Actual_Action", "I_Aktion", "I_Infectfilename"}))
    seen.push_back(kvtest::get(row, "I_Actual_Action") + " " + kvtest::get(row, "I_Infectfilename") + ": " +
                   kvtest::get(row, "I_Aktion"));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("BB : ") + ReadErrorString(98),
                                            std::string("DD virus.com: ") + ReadErrorString(102)}));
  NOTEHANDLE gone = 0;
  EXPECT_NE(NSFNoteOpen(hDb, id, 0, &gone), NOERROR) << "the mail is deleted";
  if (gone) NSFNoteClose(gone);
}

// The same for an attached mail met by the object walk: its rewrite cannot
// be written, the whole mail is blocked and told as not cleaned.
TEST_F(Mime, AnAttachedMailThatCannotBeWrittenAnewIsToldAsNotCleaned) {
  const std::string inner = multipart("in1", {kBody, attachment("virus.com", kvtest::eicar())});
  const std::string file = dir.file("fwd.eml");
  kvtest::writeFile(file, inner);
  DBHANDLE db = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &db), NOERROR);
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  NSFItemSetText(note, "Form", "Memo", MAXWORD);
  NSFItemSetText(note, "From", "CN=Alice/O=Kivo", MAXWORD);
  ASSERT_EQ(NSFNoteAttachFile(note, "$File", 5, file.c_str(), "fwd.eml", 0), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  NOTEID id = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &id);
  // The attachment's file is the first name, its two parts the next two:
  // every later name is taken.
  for (int i = 4; i < 40; ++i) std::filesystem::create_directories(tmp + "kivo" + std::to_string(i) + ".eml");
  KvMail mail;
  mail.hDb = db;
  mail.hNote = note;
  mail.noteId = id;
  mail.rec = rec;
  mail.pathNative = "mail.box";
  ASSERT_EQ(vxInitR5MailStructure(note, rec), 0);
  int32_t walkError = 0;
  EXPECT_EQ(kvObjectWalk(mail, &walkError), KvStage::Done);
  std::vector<std::string> seen;
  for (auto& row : kvtest::docs("kvvlog.nsf", "Events", {"I_Actual_Action", "I_Aktion", "I_Infectfilename"}))
    seen.push_back(kvtest::get(row, "I_Actual_Action") + " " + kvtest::get(row, "I_Infectfilename") + ": " +
                   kvtest::get(row, "I_Aktion"));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("BB fwd.eml: ") + ReadErrorString(98),
                                            std::string("DD virus.com: ") + ReadErrorString(102)}));
  NOTEHANDLE gone = 0;
  EXPECT_NE(NSFNoteOpen(hDb, id, 0, &gone), NOERROR) << "the mail is deleted";
  if (gone) NSFNoteClose(gone);
}

// A base64 attachment part is decoded before the engine sees it, whether its
// headers could be trusted (encoding 3) or a comment was left open in them
// (encoding 1): what is scanned is always what the recipient gets.
TEST_F(Attachment, Base64IsDecodedBeforeTheScanForEncodingsOneAndThree) {
  struct {
    const char* disposition;
    uint16_t encoding;
  } cases[] = {{"attachment", VX_R5_CONTENT_TRANSF_ENC_BASE64_DF},
               {"attachment (unclosed", VX_R5_CONTENT_TRANSFER_ENCODING_BASE64}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    std::string part = std::string("Content-Type: application/octet-stream\r\nContent-Disposition: ") +
                       c.disposition + "; filename=\"v.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       b64(kvtest::eicar()) + "\r\n";
    Outcome o = scanFirstAttachment(multipart("b1", {kBody, part}));
    EXPECT_EQ(o.encoding, c.encoding);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.virusCount, 1);
    EXPECT_EQ(o.handled, 0);
  }
}

// A base64 attachment whose text does not all decode (cut in the middle of a
// group, data after an "=") is scanned for what did decode; with nothing found
// in that it is in the group of other unscannable items, never passed clean.
TEST_F(Attachment, ABase64AttachmentCutShortIsNeverPassedClean) {
  std::strcpy(rec->USOtherYNBuffer, "Y");
  std::strcpy(rec->USActionOtherBuffer, "D");
  const std::string clean(300, 'c');
  const struct {
    const char* what;
    std::string text;
    int result, groups, viruses;
  } cases[] = {
      {"one character of a group left", b64(clean).substr(0, 201), 1, 1, 0},
      {"cut inside a group", b64(clean).substr(0, 203), 1, 1, 0},
      {"data after an =", "=" + b64(clean), 1, 1, 0},
      {"the test virus in what decoded", b64(kvtest::eicar() + clean).substr(0, 201), 1, 0, 1},
      {"whole without padding", b64(clean + "cc").substr(0, 403), 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::strcpy(rec->ActionOnVirusBuffer, "A");
    rec->GroupCount = 0;
    std::string part =
        "Content-Type: application/octet-stream; name=\"c.com\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"c.com\"\r\n\r\n" +
        c.text + "\r\n";
    Outcome o = scanFirstAttachment(multipart("b1", {kBody, part}));
    EXPECT_EQ(o.encoding, VX_R5_CONTENT_TRANSF_ENC_BASE64_DF);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.virusCount, c.viruses);
    EXPECT_EQ(rec->GroupCount, c.groups);
    EXPECT_EQ(o.handled, c.groups);
  }
}

// An encoded attachment whose decoded form cannot be made (no temporary file
// for it) cannot be scanned as the recipient gets it: it is in the group of
// other unscannable items, never scanned in its encoded form and passed.
TEST_F(Attachment, AnAttachmentThatCannotBeDecodedIsInTheOtherGroup) {
  std::strcpy(rec->USOtherYNBuffer, "Y");
  std::strcpy(rec->USActionOtherBuffer, "D");
  std::string qp;
  for (unsigned char ch : std::string(kvtest::eicar())) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "=%02X", ch);
    qp += hex;
  }
  const struct {
    const char* encoding;
    std::string text;
  } cases[] = {{"base64", b64(kvtest::eicar())}, {"quoted-printable", qp}};
  kvtest::writeFile(dir.file("notadir"), "");
  for (auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    std::strcpy(rec->ActionOnVirusBuffer, "A");
    rec->GroupCount = 0;
    std::string part = std::string("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                                   "filename=\"v.com\"\r\nContent-Transfer-Encoding: ") +
                       c.encoding + "\r\n\r\n" + c.text + "\r\n";
    Outcome o = scanFirstAttachment(multipart("b1", {kBody, part}),
                                    [&] { setKVTempDir(0, dir.file("notadir/mimetemp/").c_str()); });
    setKVTempDir(0, rec->TempDirBuffer);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.handled, 1);
    EXPECT_EQ(o.engineReported, 1);
    EXPECT_EQ(rec->ActionOnVirusBuffer[0], 'D');
    EXPECT_EQ(rec->GroupCount, 1);
  }
}

}  // namespace
