/*
 * Makes GUIDs, writes them as text, reads the text back and takes GUIDs apart, and checks that
 * these ways agree. The first six bytes are the hardware id, then come four bytes of time and
 * three 16-bit parts, 6 + 4 + 6 = 16. The id file and the use of interface addresses are settings
 * of the process, made before a GUID is created, so the last test changes them in child processes,
 * where they end with the child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "fx/dm_guid.h"
#include "test_util.h"

namespace {
bool zero6(const unsigned char* p) {
  for (int i = 0; i < 6; ++i)
    if (p[i]) return false;
  return true;
}
}  // namespace

TEST(Guid, CreateAndText) {
  TempDir dir;
  dm_setHardwareIdFile(dir.file("hwid").c_str());
  tagVX_GUID a, b;
  ASSERT_EQ(dm_createGuid(&a), 1);
  ASSERT_EQ(dm_createGuid(&b), 1);
  EXPECT_FALSE(zero6(a.data));
  EXPECT_EQ(memcmp(a.data, b.data, 6), 0);  // one host
  EXPECT_NE(memcmp(&a, &b, 16), 0);         // same second, other random parts
  uint32_t t = 0;
  // Null out pointers are accepted, so a caller asks just for the parts it needs; here that is the
  // time.
  ASSERT_EQ(dm_parseGuid(&a, nullptr, nullptr, &t, nullptr, nullptr, nullptr), 1);
  // Both times are widened to long before the subtraction, since an unsigned difference would wrap
  // to a huge number if the GUID's time were the later one.
  EXPECT_LE(std::abs(long(t) - long(time(nullptr))), 5);
  EXPECT_EQ(dm_createGuid(nullptr), 0);

  char text[37];
  // The text takes 36 characters and a terminating zero. A buffer of 36 is refused, not filled
  // with a shortened text.
  EXPECT_EQ(dm_transGuidToString(&a, text, 36), 0);
  ASSERT_EQ(dm_transGuidToString(&a, text, 37), 1);
  EXPECT_EQ(strlen(text), 36u);
  for (int i = 0; i < 36; ++i) {
    // The groups have 12, 8, 4, 4 and 4 digits: the dashes fall at 12, 12 + 1 + 8 = 21, 21 + 1 + 4
    // = 26 and 26 + 1 + 4 = 31.
    if (i == 12 || i == 21 || i == 26 || i == 31)
      EXPECT_EQ(text[i], '-') << text;
    else
      EXPECT_TRUE(isdigit(text[i]) || (text[i] >= 'A' && text[i] <= 'F')) << text;
  }
  tagVX_GUID back;
  ASSERT_EQ(dm_transStringToGuid(&back, text), 1);
  EXPECT_EQ(memcmp(&a, &back, 16), 0);

  tagVX_GUID s;
  ASSERT_EQ(dm_createGuidWithSN(&s, 7), 1);
  ASSERT_EQ(dm_transGuidToString(&s, text, sizeof text), 1);
  // The number passed in takes the last two bytes, which are the last four digits of the text,
  // from character 32 on.
  EXPECT_EQ(std::string(text).substr(32), "0007");
  EXPECT_EQ(dm_transGuidToString(nullptr, text, 37), 0);
}

TEST(Guid, TextForms) {
  // Dashes may stand anywhere or be absent, but 32 hex digits are needed and the text may not
  // exceed 36 characters. The third row has 32 digits and 3 dashes, 35 characters; the row with a
  // leading dash has 32 digits too but fails with 37.
  struct Case {
    const char* text;
    int ok;
  } cases[] = {
      {"000102030405-06070809-0A0B-0C0D-0E0F", 1},
      {"000102030405060708090a0b0c0d0e0f", 1},
      {"0-00102030405060708090a0b0c0d0e0f--", 1},
      {"000102030405-06070809-0A0B-0C0D-0E0", 0},    // 31 digits
      {"000102030405-06070809-0A0B-0C0D-0E0FF", 0},  // 33 digits, 37 characters
      {"000102030405060708090a0b0c0d0e0f0", 0},      // 33 digits
      {"-000102030405-06070809-0A0B-0C0D-0E0F", 0},  // 37 characters
      {"000102030405-06070809-0A0B-0C0D-0E0G", 0},
      {"000102030405 06070809-0A0B-0C0D-0E0F", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    tagVX_GUID g;
    EXPECT_EQ(dm_transStringToGuid(&g, c.text), c.ok) << c.text;
    if (c.ok) {
      // The sample's byte values equal their indexes, so a shifted or swapped digit shows at its
      // place.
      for (int i = 0; i < 16; ++i) EXPECT_EQ(g.data[i], i) << c.text;
    }
  }
  tagVX_GUID g;
  EXPECT_EQ(dm_transStringToGuid(&g, nullptr), 0);
  EXPECT_EQ(dm_transStringToGuid(nullptr, "000102030405060708090a0b0c0d0e0f"), 0);
}

TEST(Guid, ParseAndHardwareId) {
  // The type follows from the first two bytes: SO gives 2 and TZ gives 3, while SZ and a plain
  // address prefix both give 1.
  struct Case {
    unsigned char b0, b1;
    int type;
  } cases[] = {{'S', 'O', 2}, {'T', 'Z', 3}, {'S', 'Z', 1}, {0x00, 0x1b, 1}};
  for (const Case& c : cases) {
    // Numbers are stored high byte first: 0x12 0x34 0x56 0x78 reads as 0x12345678, and 0xff 0xfe
    // as 0xfffe.
    tagVX_GUID g = {{c.b0, c.b1, 3, 4, 5, 6, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd, 0x00, 0x01, 0xff, 0xfe}};
    int type = 0;
    unsigned char hw[6];
    uint32_t t;
    uint16_t p1, p2, p3;
    ASSERT_EQ(dm_parseGuid(&g, &type, hw, &t, &p1, &p2, &p3), 1);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(hw[0], c.b0);
    EXPECT_EQ(t, 0x12345678u);
    EXPECT_EQ(p1, 0xabcd);
    EXPECT_EQ(p2, 1);
    EXPECT_EQ(p3, 0xfffe);
  }
  EXPECT_EQ(dm_parseGuid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

  // The machine's id is the one its GUIDs begin with, of the type they parse to.
  int type = 0, made = 0;
  unsigned char id[6], madeId[6];
  tagVX_GUID own;
  ASSERT_EQ(dm_getHardwareID(&type, id), 1);
  ASSERT_EQ(dm_createGuid(&own), 1);
  ASSERT_EQ(dm_parseGuid(&own, &made, madeId, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(type, made);
  EXPECT_EQ(std::memcmp(id, madeId, 6), 0);
  EXPECT_EQ(dm_getHardwareID(nullptr, nullptr), 0);
  char c = 0;
  EXPECT_EQ(dm_getPathChar(&c), '/');
  EXPECT_EQ(c, '/');
  EXPECT_EQ(dm_getPathChar(nullptr), '/');
}

TEST(Guid, KeptIdWithoutInterfaces) {
  TempDir dir;
  // The directory "state" does not exist yet, so creating the id file has to create it as well.
  std::string file = dir.file("state/hwid");
  // Two calls are two processes, so an equal id can come just from the kept file, not from memory.
  // The child hands its id back through id.out, which is removed first so that a failed child
  // cannot leave an older result to be read.
  auto idInChild = [&](std::string* out) {
    std::string path = dir.file("id.out");
    unlink(path.c_str());
    bool ok = inChild([&] {
      dm_setHardwareIdFile(file.c_str());
      dm_setUseInterfaceAddress(0);
      tagVX_GUID g;
      if (dm_createGuid(&g) != 1 || zero6(g.data)) return false;
      writeFile(path, hex(g.data, 6));
      return true;
    });
    *out = readFile(path);
    return ok;
  };
  std::string first, second;
  ASSERT_TRUE(idInChild(&first));
  ASSERT_TRUE(idInChild(&second));
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(first, second);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(file).substr(0, 12), first);
  // A kept id of zeros is refused: no GUID rather than a zero hardware id.
  writeFile(file, "000000000000\n");
  EXPECT_FALSE(inChild([&] {
    dm_setHardwareIdFile(file.c_str());
    dm_setUseInterfaceAddress(0);
    tagVX_GUID g;
    return dm_createGuid(&g) == 1 && !zero6(g.data);
  }));
  // No place for the file and no interface: no GUID rather than a zero id.
  writeFile(dir.file("plain"), "x");
  EXPECT_TRUE(inChild([&] {
    // "plain" is a regular file, so no path below it can be created, whatever rights the test runs
    // with.
    dm_setHardwareIdFile((dir.file("plain") + "/hwid").c_str());
    dm_setUseInterfaceAddress(0);
    tagVX_GUID g;
    return dm_createGuid(&g) == 0;
  }));
}
