/*
 * Tests how a message text with placeholders such as %s%DIR% is turned into readable output. Two
 * formatters are compared, a plain one that builds a vx_String and one based on ICU, both working
 * on the same entry and definition. The text comes from the definition file, from a selector
 * message or, once a catalog path is set, from an ICU resource bundle. The last test looks at the
 * tokenizer alone.
 */
#include "jdefs.h"
#include "jtest.h"
#include "vx_exception.h"
#include "vx_log_entry.h"
#include "vx_log_message.h"

#include <gtest/gtest.h>

class Message : public ::testing::Test {
protected:
    void SetUp() override
    {
        jtest::pin_tz("UTC");
        jtest::load_standard_definitions(dir.path());
        // Currency and percent output depend on the locale, which is static state, so it is set
        // anew for each test.
        vx_LOG_LogConfig::SetLocale(vx_LOCALE_US);
    }
    // Calls the formatter directly instead of GetReadableMessage, so no cached text or ICU switch
    // affects the result.
    std::string plain(const vx_LOG_LogEntry& e, bool use_default = false, unsigned sel = 0)
    {
        return _vx_LOG_log_message::get_vxString_message(*e._imp(), *e._imp()->get_definition(), use_default, sel)
            .get_string();
    }
    std::string icu(const vx_LOG_LogEntry& e, bool use_default = false, unsigned sel = 0)
    {
        std::string out;
        _vx_LOG_log_message::get_message(*e._imp(), *e._imp()->get_definition(), use_default, sel).toUTF8String(out);
        return out;
    }
    jtest::TempDir dir;
};

TEST_F(Message, BothFormattersFillPlaceholders)
{
    vx_LOG_LogEntry e(1, 1);
    e.AddAttribStr("DIR", "/var");
    EXPECT_EQ(plain(e), "Disk /var is 100% full");
    EXPECT_EQ(icu(e), "Disk /var is 100% full");
}

TEST_F(Message, CurrencyPercentAndUnknownLetter)
{
    vx_LOG_LogEntry e(3, 1);
    e.AddAttrib4("AMOUNT", -5);
    e.AddAttrib4("RATIO", 3);
    e.AddAttrib4("Y", 1);
    EXPECT_EQ(plain(e), "$5 and 300%");
    std::string i = icu(e);
    // Only parts of the ICU result are compared, as its sign and currency layout come from locale
    // data. A ratio of 3 means 300%.
    EXPECT_NE(i.find("5.00"), std::string::npos) << i;
    EXPECT_NE(i.find("300%"), std::string::npos) << i;
}

TEST_F(Message, SelectorMessages)
{
    vx_LOG_LogEntry e(2, 1);
    // No selector value is set, so the default text is used and the missing number prints as 0.
    EXPECT_EQ(plain(e), "default 0");
    e.AddAttrib1u("SEL", 5);
    EXPECT_EQ(plain(e), "five is 5");
    EXPECT_EQ(icu(e), "five is 5");
    EXPECT_EQ(plain(e, true), "default 5");
    // An explicit index wins over the stored value 5: index 2 is the message "six". An index
    // without a message throws.
    EXPECT_EQ(plain(e, false, 2), "six");
    EXPECT_THROW(plain(e, false, 9), VXX_logging_invalid_message_string);
}

TEST_F(Message, WrongSpecifierAndMissingAttribute)
{
    ldf::File f = jtest::standard_definitions();
    // The element at position 2 is the entry with id 3. SIZE holds a floating point value, which
    // %d does not accept.
    f.entries[2].msg_text = "%d%SIZE%";
    ldf::Entry missing;
    missing.id = 9;
    // GHOST is not defined, yet the file loads; the error appears when a message is formatted.
    missing.msg_text = "%s%GHOST%";
    f.entries.push_back(missing);
    f.write(dir.file("x.LDF"));
    vx_LOG_LogConfig::SetDefinitionPath(dir.file("x.LDF").c_str());
    vx_LOG_LogEntry e(3, 1);
    e.AddAttribFloat8("SIZE", 1.0);
    try {
        plain(e);
        FAIL();
    } catch (const VXX_logging_invalid_message_string& ex) {
        EXPECT_STREQ(ex.get_message(), "<VXX_logging_invalid_message_string> _vx_LOG_log_message::get_message:  "
                                       "invalid format specifier for attribute \"SIZE\"!");
    }
    vx_LOG_LogEntry g(9, 1);
    EXPECT_THROW(icu(g), VXX_logging_invalid_message_string);
}

TEST_F(Message, TooManyPlaceholdersForIcu)
{
    ldf::File f = jtest::standard_definitions();
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "%d%Y% ";
    f.entries[2].msg_text = text;
    f.write(dir.file("x.LDF"));
    vx_LOG_LogConfig::SetDefinitionPath(dir.file("x.LDF").c_str());
    vx_LOG_LogEntry e(3, 1);
    e.AddAttrib4("Y", 1);
    // Y is looked up again for each of the twelve placeholders, and the plain formatter fills them
    // all.
    EXPECT_EQ(plain(e), "1 1 1 1 1 1 1 1 1 1 1 1 ");
}

// Writes a root bundle holding the single string MSG_DISK and compiles it into dir with ICU's
// genrb, which must be on the path. The function returns void because ASSERT_EQ requires it.
static void make_bundle(const std::string& dir)
{
    std::string txt = dir + "/root.txt";
    FILE* f = fopen(txt.c_str(), "w");
    fputs("root {\n  STRING_TABLE {\n    MSG_DISK { \"Catalog: disk %s%DIR% full\" }\n  }\n}\n", f);
    fclose(f);
    std::string cmd = "genrb -q -d '" + dir + "' '" + txt + "' >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Message, CatalogFallsBackToRootAndReportsMissingBundle)
{
    make_bundle(dir.path());
    vx_LOG_LogConfig::SetLocale(vx_LOCALE_GERMANY);  // no de_DE bundle: root is used
    vx_LOG_LogConfig::SetMessageCatalogPath((dir.path() + "/").c_str());
    vx_LOG_LogEntry e(1, 1);
    e.AddAttribStr("DIR", "/var");
    EXPECT_EQ(icu(e), "Catalog: disk /var full");

    vx_LOG_LogEntry money(3, 1);
    try {
        // The bundle has no string for entry 3. With a catalog set this throws and does not fall
        // back to the text in the definition file.
        icu(money);
        FAIL();
    } catch (const VXX_logging_missing_resource& ex) {
        EXPECT_STREQ(ex.get_message(),
                     "<VXX_logging_missing_resource> Unable to retrieve the string from the string table.");
    }
    // For a directory without a bundle the setter itself throws, before any message is formatted.
    std::string none = dir.file("nothing/here/");
    try {
        vx_LOG_LogConfig::SetMessageCatalogPath(none.c_str());
        FAIL();
    } catch (const VXX_logging_missing_resource& ex) {
        EXPECT_EQ(std::string(ex.get_message()),
                  "<VXX_logging_missing_resource> Unable to locate resource bundle \"" + none + "\".");
    }
}

TEST_F(Message, Tokenizer)
{
    _vx_LOG_msg_token_list list;
    // "%%" becomes a literal percent sign, and "%s%X%" becomes two tokens, the letter s and the
    // name X. That makes six tokens, of which one counts as an attribute.
    _vx_LOG_log_message::_tokenize_vxString(vx_String("a%%b%s%X%c"), list);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_STREQ(list[0].text.get_string(), "a");
    EXPECT_STREQ(list[1].text.get_string(), "%");
    EXPECT_STREQ(list[2].text.get_string(), "b");
    EXPECT_EQ(list[3].letter, 's');
    EXPECT_STREQ(list[4].text.get_string(), "X");
    EXPECT_STREQ(list[5].text.get_string(), "c");
    EXPECT_EQ(_vx_LOG_log_message::_get_number_of_attributes(list), 1u);
    // A percent sign at the very end has no letter after it, so reading on leaves the string.
    EXPECT_THROW(_vx_LOG_log_message::_tokenize_vxString(vx_String("end%"), list), VXX_index_out_of_bounds);
}
