/*
 * Exercises vx_LOG_LogEntry from construction to readable text: ids and levels, typed attributes,
 * string limits, timestamps and code page conversion. An entry takes its attribute types, limits
 * and message text from the loaded definitions, so the fixture loads these before each test makes
 * its entries. Several switches, such as the operation mode, ICU use and the action on overlong
 * strings, are static and affect entries that already exist.
 */
#include "jdefs.h"
#include "jtest.h"
#include "vx_exception.h"
#include "vx_log_entry.h"

#include <gtest/gtest.h>
#include <string>

// The framework makes a new fixture for each test, so each gets its own directory and reloads the
// definitions. The fixed UTC zone keeps results independent of the machine.
class Entry : public ::testing::Test {
protected:
    void SetUp() override
    {
        jtest::pin_tz("UTC");
        jtest::load_standard_definitions(dir.path());
    }
    jtest::TempDir dir;
};

TEST_F(Entry, IdsAndLevels)
{
    EXPECT_NO_THROW(vx_LOG_LogEntry(1, 9));
    try {
        vx_LOG_LogEntry e(1, 10);
        FAIL();
    } catch (const VXX_logging_invalid_log_level& ex) {
        EXPECT_STREQ(ex.get_message(), "log level argument is invalid under Entry ID 1 !");
    }
    // Both arguments are bad here; the exception is about the id, so the id is checked before the
    // level.
    EXPECT_THROW(vx_LOG_LogEntry(77, 10), VXX_logging_entry_type_not_found);

    vx_LOG_LogEntry e(1, 5);
    e.AddAttrib4u("A6", 3);
    // A new id resets the level from 5 to 0 and takes the property mask from the new definition. A
    // failed change, as with 77 below, leaves the old id in place.
    e.SetEntryID(3);
    EXPECT_EQ(e.GetLogLevel(), 0u);
    EXPECT_EQ(e.GetPropertyMask(), 0x4u);
    EXPECT_THROW(e.SetEntryID(77), VXX_logging_entry_type_not_found);
    EXPECT_EQ(e.GetEntryID(), 3u);
    EXPECT_EQ(e.GetLogMajorVersion(), 3u);
    EXPECT_EQ(e.GetLogMinorVersion(), 12u);
    EXPECT_THROW(_vx_LOG_log_entry_imp::set_log_major_version(1), VXX_logging_illegal_argument);
    EXPECT_THROW(_vx_LOG_log_entry_imp::set_log_minor_version(1000), VXX_logging_illegal_argument);
    EXPECT_NO_THROW(_vx_LOG_log_entry_imp::set_log_version(99, 999));
}

TEST_F(Entry, AllTypesRoundTripAndCopy)
{
    vx_LOG_LogEntry e(1, 1);
    vx_Time t(2002, 11, 28, 9, 58, 8, 0, false);
    e.AddAttribBool("A1", true);
    e.AddAttrib1u("A2", 200);
    e.AddAttrib1("A3", -5);
    e.AddAttrib2u("A4", 60000);
    e.AddAttrib2("A5", -30000);
    // This value is above 2147483647, the largest signed 32-bit number, so it would come back
    // wrong if it were stored as signed.
    e.AddAttrib4u("A6", 4000000000u);
    e.AddAttrib4("A7", -2000000000);
    e.AddAttribFloat8("A8", 2.5);
    for (int c = 9; c <= 14; ++c)
        e.AddAttribStr(("A" + std::to_string(c)).c_str(), ("s" + std::to_string(c)).c_str());
    for (int c = 15; c <= 20; ++c)
        e.AddAttribMBStr(("A" + std::to_string(c)).c_str(), ("m" + std::to_string(c)).c_str());
    for (int c = 21; c <= 23; ++c)
        e.AddAttribTime(("A" + std::to_string(c)).c_str(), t);
    EXPECT_THROW(e.AddAttribStr("A24", "guid"), VXX_logging_attribute_type_mismatch);
    // No add method for TypeGUID: a reader stores it through the holder table.
    e._imp()->_add_attribute("A24", new _vx_LOG_datatype<vx_String, TypeGUID>(vx_String("{0001}")));

    // The source is cleared right after the copy, so the checks below fail if both share their
    // attribute values.
    vx_LOG_LogEntry copy(e);
    e.ClearAttribs();
    EXPECT_FALSE(e.GetAttribBool("A1"));
    EXPECT_EQ(copy.GetAttribBool("A1"), true);
    EXPECT_EQ(copy.GetAttrib1u("A2"), 200);
    EXPECT_EQ(copy.GetAttrib1("A3"), -5);
    EXPECT_EQ(copy.GetAttrib2u("A4"), 60000);
    EXPECT_EQ(copy.GetAttrib2("A5"), -30000);
    EXPECT_EQ(copy.GetAttrib4u("A6"), 4000000000u);
    EXPECT_EQ(copy.GetAttrib4("A7"), -2000000000);
    EXPECT_EQ(copy.GetAttribFloat8("A8"), 2.5);
    for (int c = 9; c <= 14; ++c)
        EXPECT_STREQ(copy.GetAttribStr(("A" + std::to_string(c)).c_str()), ("s" + std::to_string(c)).c_str());
    for (int c = 15; c <= 20; ++c)
        EXPECT_STREQ(copy.GetAttribMBStr(("A" + std::to_string(c)).c_str()), ("m" + std::to_string(c)).c_str());
    for (int c = 21; c <= 23; ++c)
        EXPECT_EQ(copy.GetAttribTime(("A" + std::to_string(c)).c_str()).compare_time(t), 0);
    const char* guid = nullptr;
    EXPECT_TRUE(copy.GetAttribStr("A24", guid));
    EXPECT_STREQ(guid, "{0001}");
}

TEST_F(Entry, TypeMismatchAndMissingValues)
{
    vx_LOG_LogEntry e(1, 1);
    try {
        // A4 is a 2-byte unsigned attribute. The value 1 would fit, but the add method has to
        // match the defined type exactly.
        e.AddAttrib4u("A4", 1);
        FAIL();
    } catch (const VXX_logging_attribute_type_mismatch& ex) {
        EXPECT_STREQ(ex.get_message(), "Used the wrong add method under Entry ID 1 !");
    }
    try {
        e.AddAttribStr("A4", "x");
        FAIL();
    } catch (const VXX_logging_attribute_type_mismatch& ex) {
        EXPECT_STREQ(ex.get_message(), "Used the wrong add method.");
    }
    try {
        e.AddAttrib4u("NOPE", 1);
        FAIL();
    } catch (const VXX_logging_invalid_attribute_name& ex) {
        EXPECT_STREQ(ex.get_message(), "NOPEis an invalid attibute under Entry ID 1 !");
    }
    EXPECT_STREQ(e.GetAttribStr("A9"), "");
    const char* s;
    EXPECT_FALSE(e.GetAttribStr("A9", s));
    // A6 has no value yet. The string getter still checks the defined type and throws, while the
    // time getter below just returns false.
    EXPECT_THROW(e.GetAttribStr("A6", s), VXX_logging_attribute_type_mismatch);
    vx_Time t;
    EXPECT_FALSE(e.GetAttribTime("A6", t));
    EXPECT_TRUE(e.GetAttribTime("TIMESTAMP", t));
    // In mode 1 reading a missing value throws; in mode 2 it yields an empty default. The mode is
    // static, so it is set back for the calls that follow.
    vx_LOG_LogEntry::SetOperationMode(1);
    EXPECT_THROW(e.GetAttribStr("A9"), VXX_logging_attribute_not_found);
    vx_LOG_LogEntry::SetOperationMode(2);

    vx_AttributeType type;
    e.AddAttrib4u("A6", 1);
    // The result is 0 for an attribute with a value, 1 for one that is defined but unset, and -1
    // for an unknown name, where the type is set to 0.
    EXPECT_EQ(e.CheckAttribute("A6", type), 0);
    EXPECT_EQ(e.CheckAttribute("A7", type), 1);
    EXPECT_EQ(e.CheckAttribute("NOPE", type), -1);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(e.CheckAttribute("", type), -1);
    EXPECT_TRUE(e.RemoveAttrib("A6"));
    EXPECT_FALSE(e.RemoveAttrib("A6"));

    // Id 0 adds a global attribute, and a second definition of the same name returns false. The
    // entry made earlier can use the new attribute at once.
    EXPECT_TRUE(vx_LOG_LogEntry::AddAttributeDefinition(0, "NEW_GLOBAL", TypeUInt4));
    EXPECT_FALSE(vx_LOG_LogEntry::AddAttributeDefinition(0, "NEW_GLOBAL", TypeUInt4));
    EXPECT_THROW(vx_LOG_LogEntry::AddAttributeDefinition(77, "X", TypeUInt4), VXX_logging_entry_type_not_found);
    EXPECT_THROW(vx_LOG_LogEntry::AddAttributeDefinition(1, "X", 26), VXX_logging_illegal_argument);
    e.AddAttrib4u("NEW_GLOBAL", 9);
    EXPECT_EQ(e.GetAttrib4u("NEW_GLOBAL"), 9u);
}

TEST_F(Entry, StringLimitsAndEscapes)
{
    vx_LOG_LogEntry e(1, 1);
    std::string s32(32, 'x'), s33(33, 'y');
    e.AddAttribStr("A9", s32.c_str());
    EXPECT_EQ(strlen(e.GetAttribStr("A9")), 32u);
    EXPECT_THROW(e.AddAttribStr("A9", s33.c_str()), VXX_logging_invalid_attribute_value);
    // The refused string of 33 characters leaves the earlier value of 32 untouched.
    EXPECT_EQ(strlen(e.GetAttribStr("A9")), 32u);
    // Action 1 cuts an overlong string to the limit where the default setting throws. It stays in
    // force for the multibyte strings further down.
    vx_LOG_LogConfig::SetActionAttrLenExceed(1);
    e.AddAttribStr("A9", s33.c_str());
    EXPECT_EQ(std::string(e.GetAttribStr("A9")), std::string(32, 'y'));

    e.AddAttribStr("A10", "a\nb\rc\\d");
    EXPECT_STREQ(e.GetAttribStr("A10"), "a\\nb\\rc\\\\d");  // the backslash escaped too
    _vx_LOG_log_entry_imp* imp = e._imp();
    // Passing false makes the method undo escapes: a backslash followed by n becomes a real line
    // feed.
    imp->add_attrib_str("A11", "a\\nb", false);
    EXPECT_STREQ(e.GetAttribStr("A11"), "a\nb");

    std::string feeds(2048, '\n');
    e.AddAttribStr("A14", feeds.c_str());
    // Each line feed turns into two characters, so 2048 of them need 4096.
    EXPECT_EQ(strlen(e.GetAttribStr("A14")), 4096u);

    // Multibyte: with ICU the limit counts UTF-16 units, without it bytes.
    vx_LOG_LogConfig::SetCodePage("UTF-8");
    std::string wide;
    // The text has 40 characters of two bytes each, and the limit of A15 is 32. With ICU 32
    // characters remain, which is 64 bytes; without it 32 bytes remain, which is 16 characters.
    for (int i = 0; i < 40; ++i)
        wide += "\xc3\xa9";
    e.AddAttribMBStr("A15", wide.c_str());
    EXPECT_EQ(strlen(e.GetAttribMBStr("A15")), 64u);
    vx_LOG_LogConfig::SetICUEnabled(false);
    e.AddAttribMBStr("A15", wide.c_str());
    EXPECT_EQ(strlen(e.GetAttribMBStr("A15")), 32u);
}

TEST_F(Entry, SetEntryListAndTimestamp)
{
    vx_LOG_LogEntry e(1, 1);
    e.AddAttrib4u("A6", 11);
    // The name and value pairs go through a variable argument list that ends at a null pointer.
    // The cast gives it the type of a name; a plain 0 would be passed as an int. The time for A21
    // is given as text.
    e.SetEntry(1, 4, "A7", -3, "A10", "text", "A8", 1.25, "A21", "2002/11/28 09:58:08", static_cast<const char*>(nullptr));
    EXPECT_EQ(e.GetLogLevel(), 4u);
    EXPECT_EQ(e.GetAttrib4("A7"), -3);
    EXPECT_STREQ(e.GetAttribStr("A10"), "text");
    EXPECT_EQ(e.GetAttribFloat8("A8"), 1.25);
    EXPECT_EQ(e.GetAttrib4u("A6"), 11u);
    EXPECT_EQ(e.GetAttribTime("A21").get_hour(), 9);
    EXPECT_THROW(e.SetEntry(1, 4, "A7", 1, "NOPE", 2, "A4", 3, static_cast<const char*>(nullptr)),
                 VXX_logging_invalid_attribute_name);
    // Pairs are stored in order and not rolled back: A7 was already 1 when NOPE threw.
    EXPECT_EQ(e.GetAttrib4("A7"), 1);

    // In this notation the sign counts westward, so CET-1 is one hour east of UTC, or 60 minutes.
    // It names no summer time, hence the flag is false.
    jtest::pin_tz("CET-1");
    vx_Time now(2004, 1, 5, 10, 0, 0, 0, false);
    e._imp()->set_timestamp(now, false);
    EXPECT_EQ(e.GetAttrib2("TIMEZONE_DIFFERENCE"), 60);
    EXPECT_FALSE(e.GetAttribBool("DAYLIGHT_SAVING_ACTIVE"));
    unsigned short y, m, d;
    e.GetEventLocalDate(y, m, d);
    EXPECT_EQ(y, 2004);
    EXPECT_EQ(d, 5);
}

TEST_F(Entry, ReadableMessageCachedUntilChange)
{
    vx_LOG_LogConfig::SetICUEnabled(false);
    vx_LOG_LogEntry e(1, 1);
    e.AddAttribStr("DIR", "/var");
    const char* first = e.GetReadableMessage(false, 0);
    EXPECT_STREQ(first, "Disk /var is 100% full");
    // Unchanged entry: the cached text itself comes back.
    EXPECT_EQ(e.GetReadableMessage(false, 0), first);
    e.AddAttribStr("DIR", "/home");
    EXPECT_STREQ(e.GetReadableMessage(false, 0), "Disk /home is 100% full");
    char small[1];
    e._imp()->get_readable_message(small, 1, false, 0);
    EXPECT_EQ(small[0], '\0');
    // The plain formatter cuts to the buffer: 6 bytes hold 5 characters and the terminator.
    char cut[6];
    e._imp()->get_readable_message(cut, 6, false, 0);
    EXPECT_STREQ(cut, "Disk ");
}

TEST_F(Entry, ReadableMessageDisabledByEnvironment)
{
    // The variable does not make the call fail; a fixed notice comes back in place of the message.
    setenv("_VX_DISABLE_READABLE_MSG", "", 1);
    vx_LOG_LogEntry e(1, 1);
    EXPECT_STREQ(e.GetReadableMessage(false, 0), "vx_LOG_LogEntry::GetMessage:  this method is not yet supported.");
}

TEST_F(Entry, IcuMessageTooLongForBuffer)
{
    vx_LOG_LogEntry e(1, 1);
    e.AddAttribStr("DIR", "/var");
    // The message has 22 characters and does not fit. With ICU this throws, whereas the plain
    // formatter would shorten it.
    char buf[8];
    try {
        e._imp()->get_readable_message(buf, sizeof buf, false, 0);
        FAIL();
    } catch (const VXX_logging_internal_error& ex) {
        EXPECT_STREQ(ex.get_message(), "_vx_LOG_log_message::get_readable_message:  MessageFormat::format() failed!");
    }
}

TEST_F(Entry, Conversions)
{
    char out[16];
    // On input len is the room without the terminator, on output the number of bytes written: 2 +
    // 1 + 2 = 5. It has to be set again before each call.
    unsigned len = sizeof out - 1;
    EXPECT_TRUE(vx_LOG_LogEntry::ConvertToUTF8("\xe9t\xe9", out, len, "ISO-8859-1"));
    EXPECT_STREQ(out, "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(len, 5u);
    len = 3;
    EXPECT_FALSE(vx_LOG_LogEntry::ConvertToUTF8("\xe9t\xe9", out, len, "ISO-8859-1"));
    len = 0;
    EXPECT_FALSE(vx_LOG_LogEntry::ConvertToUTF8("a", out, len, "ISO-8859-1"));
    len = sizeof out - 1;
    EXPECT_TRUE(vx_LOG_LogEntry::ConvertFromUTF8("\xc3\xa9", out, len, "ISO-8859-1"));
    EXPECT_STREQ(out, "\xe9");
}
