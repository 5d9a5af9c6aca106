/*
 * Reads, changes and writes ini files through CFxIni and through the functions that work on one
 * current file. A CFxIni loads its text when constructed, keeps changes in memory and writes them
 * on flush or at the end of its scope, which is why many objects here live in their own braces.
 * Writers in other objects or processes must not lose each other's keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fx/fx_ini.h"
#include "test_util.h"

TEST(Ini, SyntaxRules) {
  TempDir dir;
  std::string path = dir.file("a.ini");
  // The first of two equal keys wins, and blanks around keys and values are dropped. A semicolon
  // starts a comment just in the first column. A section name runs to the last closing bracket of
  // its line, and lines without an equals sign are skipped.
  writeFile(path,
            "top=1\n"
            "[A]\n"
            "k=1\n"
            "k=2\n"
            "; comment=x\n"
            " ;x=1\n"
            "noequals\n"
            "=v\n"
            "a = b c \n"
            "[a]b]\n"
            "q=3\n"
            "[broken\n"
            "r=4\n"
            "[Sec]\n"
            "Key=Val\n"
            "long=" + std::string(5000, 'L') + "\n");
  {
    CFxIni ini(path.c_str(), false, true);
    EXPECT_STREQ(ini.read_str("A", "k", "d"), "1");
    EXPECT_STREQ(ini.read_str("A", ";x", "d"), "1");
    EXPECT_STREQ(ini.read_str("A", "; comment", "d"), "d");
    EXPECT_STREQ(ini.read_str("A", "", "d"), "v");
    EXPECT_STREQ(ini.read_str("A", "a", "d"), "b c");
    EXPECT_STREQ(ini.read_str("", "top", "d"), "1");
    EXPECT_STREQ(ini.read_str("a]b", "q", "d"), "3");
    EXPECT_STREQ(ini.read_str("a]b", "r", "d"), "4");  // "[broken" keeps the section
    EXPECT_STREQ(ini.read_str("A", "missing", "dflt"), "dflt");
    EXPECT_STREQ(ini.read_str("Nope", "k", "dflt"), "dflt");
    // A value this long shows that lines are not cut to a fixed buffer.
    EXPECT_EQ(std::string(ini.read_str("Sec", "long", "")).size(), 5000u);
    EXPECT_STREQ(ini.read_str("sec", "key", "d"), "d");
  }
  {
    // With false as the third argument, section and key names match without regard to case; with
    // true, as above, "sec" does not find "Sec".
    CFxIni folded(path.c_str(), false, false);
    EXPECT_STREQ(folded.read_str("SEC", "KEY", "d"), "Val");
  }
}

TEST(Ini, WritesOnlyChangesInByteOrder) {
  TempDir dir;
  std::string path = dir.file("w.ini");
  writeFile(path, "; a comment\n[b]\nz=1\n[A]\ny=2\n");
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  {
    CFxIni ini(path.c_str(), true, true);
    ini.write_str("b", "z", "1");  // unchanged
    EXPECT_FALSE(ini.dirty());
  }
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A replaced file would have another inode and one rewritten in place another time of change, so
  // together they show that nothing was written.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(path), "; a comment\n[b]\nz=1\n[A]\ny=2\n");
  {
    CFxIni ini(path.c_str(), true, true);
    ini.write_str("a", "x", "3");
    ini.write_str("b", "a", "0");
  }
  // Sections and keys are sorted by byte value, so "A" (0x41) comes before "a" (0x61), and the
  // comment line is not kept by a rewrite.
  EXPECT_EQ(readFile(path), "[A]\ny=2\n[a]\nx=3\n[b]\na=0\nz=1\n");
  struct stat lk;
  ASSERT_EQ(stat((path + ".lock").c_str(), &lk), 0);
  EXPECT_EQ(lk.st_mode & 0777, 0600u);

  // A missing file stays missing when nothing is written.
  std::string none = dir.file("none.ini");
  { CFxIni ini(none.c_str(), false, true); }
  EXPECT_NE(access(none.c_str(), F_OK), 0);
  {
    CFxIni ini(none.c_str(), false, true);
    ini.set_header("; header");
    ini.write_str("", "k", "v");
  }
  // The section with the empty name is written as "[]" and is found under the empty name again
  // when read.
  EXPECT_EQ(readFile(none), "; header\n[]\nk=v\n");
  struct stat st;
  ASSERT_EQ(stat(none.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  { CFxIni again(none.c_str(), false, true); EXPECT_STREQ(again.read_str("", "k", "d"), "v"); }

  // Another writer's change made between load and write survives.
  CFxIni first(path.c_str(), true, true);
  {
    CFxIni second(path.c_str(), true, true);
    second.write_str("c", "other", "1");
  }
  // first loaded the file before second wrote it. Its flush has to put its own change into the
  // present text; writing back its old table would drop "other".
  first.write_str("c", "mine", "2");
  EXPECT_TRUE(first.flush());
  CFxIni check(path.c_str(), false, true);
  EXPECT_STREQ(check.read_str("c", "other", "lost"), "1");
  EXPECT_STREQ(check.read_str("c", "mine", "lost"), "2");
}

TEST(Ini, CurrentFileDefaultsAndTwoWritingProcesses) {
  TempDir dir;
  std::string path = dir.file("VxFltx.ini");
  EXPECT_STREQ(ReadIniString("fx_core", "k", "none").c_str(), "none");  // no current file
  ASSERT_TRUE(InitializeIni(path.c_str()));
  EXPECT_STREQ(ReadIniString("fx_core", "k", "dflt").c_str(), "dflt");
  pid_t kids[2];
  // Both processes add 200 keys of their own to one file. A write based on an outdated copy would
  // lose keys of the other process, and the count below would fall short of 2 * 200 = 400.
  for (int p = 0; p < 2; ++p) {
    kids[p] = fork();
    if (kids[p] == 0) {
      bool ok = true;
      for (int i = 0; i < 200; ++i)
        ok &= WriteIniString("keys", ("p" + std::to_string(p) + "_" + std::to_string(i)).c_str(), "v");
      // _exit keeps the child from running on into the rest of the test and from flushing output
      // buffers copied from the parent.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  CFxIni ini(path.c_str(), false, true);
  ASSERT_EQ(ini.table().count("keys"), 1u);
  EXPECT_EQ(ini.table().at("keys").size(), 400u);
  // The parent read the file before the children wrote, so this read has to notice that the file
  // has changed since.
  EXPECT_STREQ(ReadIniString("keys", "p1_199", "").c_str(), "v");
  UninitiailizeIni();
  EXPECT_FALSE(WriteIniString("keys", "x", "y"));
}

TEST(Ini, MemoryText) {
  const char text[] = "[S]\r\nk=v\r\n;c=1\r\nk=w";  // no terminating zero needed
  // The length leaves out the terminating zero. The last line has no line end and is still a whole
  // line.
  CFxIni ini(text, sizeof text - 1);
  EXPECT_STREQ(ini.read_str("S", "k", ""), "v");
  EXPECT_STREQ(ini.read_str("S", ";c", "none"), "none");
  // Text from memory has no file behind it to be written to.
  EXPECT_FALSE(ini.flush());
}
