/*
 * Checks how definition files are loaded, refused, merged, cached and used by entries and filters.
 * Most tests build an ldf::File in memory, write it to a temporary directory, sometimes after
 * altering its bytes, and hand the path to vx_LOG_LogConfig. The STD file has to be set before an
 * AUX file, which is merged into it. Entries and the tests then reach the records through the one
 * shared definition table.
 */
#include "jdefs.h"
#include "jtest.h"
#include "vx_exception.h"
#include "vx_log_config.h"
#include "vx_log_entry.h"

#include <gtest/gtest.h>

// Runs fn and returns the message of the exception it throws, or an empty string if it throws
// none, so comparing the result also proves that something was thrown. Lambdas without captures
// convert to the plain function pointer.
static std::string message_of(void (*fn)(const std::string&), const std::string& arg)
{
    try {
        fn(arg);
    } catch (const vx_EXCEPTION_base& e) {
        return e.get_message();
    }
    return "";
}

TEST(Definitions, BadMagicMissingFileAndAuxFirst)
{
    jtest::TempDir dir;
    ldf::File f = jtest::standard_definitions();
    f.magic = 0x12345678;
    std::string bad = dir.file("bad.LDF");
    f.write(bad);
    auto set_std = [](const std::string& p) { vx_LOG_LogConfig::SetDefinitionPath(p.c_str()); };
    auto set_aux = [](const std::string& p) { vx_LOG_LogConfig::SetAuxDefinitionPath(p.c_str()); };
    // The same bad file is tried as AUX first. The message is about the order and not about the
    // file, so that check comes before the content is judged. It needs a state in which no STD
    // file has been set.
    EXPECT_EQ(message_of(set_aux, bad),
              "<VXX_logging_invalid_definition> user should set STD definition file before set AUX definition file.");
    EXPECT_EQ(message_of(set_std, bad),
              "<VXX_logging_invalid_definition> Unable to access definition file successfully.");
    EXPECT_EQ(message_of(set_std, dir.file("none.LDF")),
              "<VXX_logging_invalid_definition> Unable to access definition file \"" + dir.file("none.LDF") + "\".");
}

TEST(Definitions, TruncatedAndOversizedFilesAreRefused)
{
    jtest::TempDir dir;
    std::vector<unsigned char> b = jtest::standard_definitions().bytes();
    // Each call overwrites the same t.LDF and returns its path, so a variant has to be loaded
    // before the next one is written.
    auto write = [&](const std::vector<unsigned char>& bytes) {
        std::string p = dir.file("t.LDF");
        FILE* f = fopen(p.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return p;
    };
    // Cut inside the map.
    std::vector<unsigned char> cut(b.begin(), b.end() - 3);
    EXPECT_THROW(vx_LOG_LogConfig::SetDefinitionPath(write(cut).c_str()), VXX_logging_invalid_definition);
    // 256 global attributes claimed.
    std::vector<unsigned char> many = b;
    // The count is stored with its high byte first: 00 00 01 00 is 256.
    many[40] = 0; many[41] = 0; many[42] = 1; many[43] = 0;
    EXPECT_THROW(vx_LOG_LogConfig::SetDefinitionPath(write(many).c_str()), VXX_logging_invalid_definition);
    // A huge string length in the first global attribute.
    std::vector<unsigned char> huge = b;
    // With 0x7f in this byte the length runs far past the end of the file, so it must be checked
    // before it is used.
    huge[128] = 0x7f;
    EXPECT_THROW(vx_LOG_LogConfig::SetDefinitionPath(write(huge).c_str()), VXX_logging_invalid_definition);
}

TEST(Definitions, EntryFromFileAndCorruptRecord)
{
    jtest::TempDir dir;
    jtest::load_standard_definitions(dir.path());
    _vx_LOG_log_definition_tbl& t = vx_LOG_LogConfig::GetDefinitionTable();
    _vx_LOG_definition_ref d = t.find_entry(2);
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->get_default_msg_text(), "default %d%SEL%");
    ASSERT_NE(d->get_selector_attribute(), nullptr);
    EXPECT_STREQ(d->get_selector_attribute()->get_name(), "SEL");
    // Selector messages have both a value and an index: value 5 belongs to the message with index
    // 1.
    EXPECT_EQ(d->get_selector_msg_by_value(5)->get_index(), 1u);
    EXPECT_STREQ(d->get_log_version(), "3.12");
    EXPECT_FALSE(t.find_entry(99));
    vx_AttributeType type;
    EXPECT_TRUE(_vx_LOG_log_definition::get_global_attr_info_by_name("COMPUTER_NAME", type));
    EXPECT_EQ(type, TypeMBChar64);

    // A map row pointing at the record of another id.
    ldf::File f = jtest::standard_definitions();
    std::vector<unsigned char> b = f.bytes();
    // Bytes 56 to 59 hold the offset of the map, high byte first. A map row takes 8 bytes, 4 for
    // the id and 4 for the record offset, so the offsets of the first two rows lie at +4 and +12.
    size_t map_at = (size_t(b[56]) << 24) | (size_t(b[57]) << 16) | (size_t(b[58]) << 8) | b[59];
    for (int i = 0; i < 4; ++i)
        b[map_at + 12 + i] = b[map_at + 4 + i];  // row of id 2 -> record of id 1
    std::string p = dir.file("corrupt.LDF");
    FILE* out = fopen(p.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), out);
    fclose(out);
    // Loading succeeds, as this call stands outside the try block. The mismatch between the row's
    // id and the record's id shows up when entry 2 is first needed.
    vx_LOG_LogConfig::SetDefinitionPath(p.c_str());
    try {
        vx_LOG_LogEntry e(2, 1);
        FAIL();
    } catch (const VXX_logging_invalid_definition& e) {
        EXPECT_STREQ(e.get_message(), "<VXX_logging_invalid_definition> The definition file is corrupted.");
    }
}

TEST(Definitions, AuxExtendsStdAndConflicts)
{
    jtest::TempDir dir;
    jtest::load_standard_definitions(dir.path());
    ldf::File aux;
    aux.version = "3.13";
    ldf::Entry e;
    // Id 2 exists in the STD file too, so the two records are merged: EXTRA joins SEL, the
    // selector with index 3 makes three in total, and the AUX text replaces the default text.
    e.id = 2;
    e.msg_id = "AUX_ID";
    e.msg_text = "aux text";
    e.attrs = {{"EXTRA", TypeUInt4, ""}};
    e.selectors = {{3, 7, "", "seven"}};
    aux.entries.push_back(e);
    ldf::Entry fresh;
    // Id 50 is in the AUX file alone and becomes an entry of its own.
    fresh.id = 50;
    fresh.msg_text = "fifty";
    aux.entries.push_back(fresh);
    aux.write(dir.file("aux.LDF"));
    vx_LOG_LogConfig::SetAuxDefinitionPath(dir.file("aux.LDF").c_str());
    _vx_LOG_definition_ref d = vx_LOG_LogConfig::GetDefinitionTable().find_entry(2);
    ASSERT_TRUE(d);
    EXPECT_NE(d->get_attr_info_by_name("EXTRA"), nullptr);
    EXPECT_NE(d->get_attr_info_by_name("SEL"), nullptr);
    EXPECT_EQ(d->get_selector_msg_count(), 3u);
    EXPECT_STREQ(d->get_default_msg_text(), "aux text");
    EXPECT_TRUE(vx_LOG_LogConfig::GetDefinitionTable().find_entry(50));

    // Repeating a non-selector attribute of the STD record is refused.
    ldf::File clash;
    ldf::Entry c;
    c.id = 3;
    c.attrs = {{"AMOUNT", TypeSInt4, ""}};
    clash.entries.push_back(c);
    clash.write(dir.file("clash.LDF"));
    try {
        vx_LOG_LogConfig::SetAuxDefinitionPath(dir.file("clash.LDF").c_str());
        FAIL();
    } catch (const VXX_logging_invalid_definition& ex) {
        EXPECT_STREQ(ex.get_message(), "<VXX_logging_invalid_definition> attribute AMOUNT already exist.");
    }
    ldf::File selclash;
    ldf::Entry s;
    s.id = 2;
    // Index 9 is free, but value 5 already selects a message of the STD record, and a value may
    // stand for one message only.
    s.selectors = {{9, 5, "", "again five"}};
    selclash.entries.push_back(s);
    selclash.write(dir.file("selclash.LDF"));
    EXPECT_THROW(vx_LOG_LogConfig::SetAuxDefinitionPath(dir.file("selclash.LDF").c_str()),
                 VXX_logging_invalid_definition);
}

TEST(Definitions, EvictionKeepsLiveEntriesWorking)
{
    jtest::TempDir dir;
    ldf::File f = jtest::standard_definitions();
    // Adds 140 ids, more than the 128 definitions that the table keeps cached.
    for (unsigned id = 1000; id < 1140; ++id) {
        ldf::Entry e;
        e.id = id;
        e.msg_text = "n %d%N%";
        e.attrs = {{"N", TypeUInt4, ""}};
        f.entries.push_back(e);
    }
    f.write(dir.file("many.LDF"));
    vx_LOG_LogConfig::SetDefinitionPath(dir.file("many.LDF").c_str());
    _vx_LOG_log_definition_tbl& t = vx_LOG_LogConfig::GetDefinitionTable();
    vx_LOG_LogEntry oldest(1000, 1);
    oldest.AddAttrib4u("N", 1);
    // Holding this reference keeps the evicted definition alive. Its address therefore cannot be
    // given to the fresh copy, which makes the pointer comparison at the end meaningful.
    _vx_LOG_definition_ref first = t.find_entry(1000);
    for (unsigned id = 1001; id < 1129; ++id)
        t.find_entry(id);  // 129 distinct ids: the first one is evicted
    EXPECT_EQ(t.get_cached_count(), 128u);
    // The live entry still works with its evicted definition.
    oldest.AddAttrib4u("N", 7);
    EXPECT_EQ(oldest.GetAttrib4u("N"), 7u);
    vx_LOG_LogConfig::SetICUEnabled(false);
    EXPECT_STREQ(oldest.GetReadableMessage(false, 0), "n 7");
    // Asking for it again reads a fresh copy.
    _vx_LOG_definition_ref again = t.find_entry(1000);
    EXPECT_NE(again.get(), first.get());
}

TEST(Definitions, EntryFilter)
{
    jtest::TempDir dir;
    jtest::load_standard_definitions(dir.path());
    _vx_LOG_entry_filter f;
    // Levels run from 0 to 9, so 10 is refused.
    EXPECT_THROW(f.set_filter_log_level(0, 10), VXX_logging_invalid_log_level);
    vx_LOG_LogEntry e(1, 5);
    EXPECT_TRUE(f.check_entry(e));
    // A low bound above the high bound is accepted and simply lets no level through.
    f.set_filter_log_level(9, 0);
    EXPECT_FALSE(f.check_entry(e));
    f.set_filter_log_level(0, 9);
    f.set_property_mask(0x2);
    EXPECT_FALSE(f.check_entry(e));  // mask 0x1 shares no bit

    // Debug entries with "DebugEnabled" pass callback and mask, not the level range.
    std::string cfg = dir.file("jrn.cfg");
    FILE* c = fopen(cfg.c_str(), "w");
    fprintf(c, "[global]\nDebugEnabled = 1\nDebugLogLevelLow = 2\nDebugLogLevelHigh = 3\n");
    fclose(c);
    vx_LOG_LogConfig::SetConfigurationSource(cfg.c_str(), vx_CONFIG_FILE);
    f.set_callback([](unsigned, unsigned, unsigned, const vx_LOG_LogEntry&, void*) { return false; }, nullptr);
    vx_LOG_LogEntry d(4, 3);
    // Level 3 lies within the debug range 2 to 3, so the entry passes although the callback
    // returns false.
    EXPECT_TRUE(f.check_entry(d));
    d.SetLogLevel(4);
    // Level 4 is outside the debug range; that the filter's own range 0 to 9 would include it does
    // not help.
    EXPECT_FALSE(f.check_entry(d));
    EXPECT_FALSE(f.check_entry(e));  // the callback refuses ordinary entries
}

TEST(Definitions, DeveloperToolMakesLoadableFile)
{
    const char* bin = getenv("KIVO_BIN");
    // The test needs KIVO_BIN to name the directory of the tools. The check stops it before a null
    // pointer reaches std::string.
    ASSERT_NE(bin, nullptr);
    jtest::TempDir dir;
    std::string desc = dir.file("d.txt");
    FILE* f = fopen(desc.c_str(), "w");
    // HOST is declared as a global and V as an attribute of entry 7; the message text uses both,
    // so the two kinds must be found.
    fputs("version 2.5\nglobal HOST TypeMBChar64\nentry 7 0x1 \"ID7\" \"host %s%HOST% value %d%V%\"\nattr V TypeUInt4\n", f);
    fclose(f);
    std::string cmd = jtest::shq(std::string(bin) + "/ldfmake") + " " + jtest::shq(desc) + " " + jtest::shq(dir.file("d.LDF"));
    ASSERT_EQ(system(cmd.c_str()), 0);
    vx_LOG_LogConfig::SetDefinitionPath(dir.file("d.LDF").c_str());
    vx_LOG_LogConfig::SetICUEnabled(false);
    vx_LOG_LogEntry e(7, 1);
    e.AddAttribMBStr("HOST", "h1");
    e.AddAttrib4u("V", 3);
    EXPECT_STREQ(e.GetReadableMessage(false, 0), "host h1 value 3");
    EXPECT_EQ(e.GetLogMajorVersion(), 2u);
}

// Attributes replaced and removed: every name finds its own attribute after
// each change, and a removed one is gone.
TEST(Definitions, LookupsAfterAttributesAreReplacedAndRemoved)
{
    _vx_LOG_log_definition d;
    // Some names are beginnings of others, such as A1 and A10, so a lookup that compares only a
    // prefix would return the wrong attribute.
    const char* names[] = {"DIR", "A1", "A2", "B", "A10", "LONG_ATTRIBUTE_NAME_OF_MANY_LETTERS"};
    for (const char* n : names)
        d.add_attr_info(n, TypeUInt4, false, nullptr);
    // Given again with another type: the old one goes, the new one is last.
    d.add_attr_info("A1", TypeSInt2, false, nullptr);
    ASSERT_TRUE(d.remove_attr_by_ptr(d._find_attr_entry_by_name("B")));
    d.add_attr_info("C", TypeBool, false, nullptr);
    // "A" and "A100" were not added but resemble names that were. For absent names the type 0 is
    // not looked at.
    struct { const char* name; bool there; vx_AttributeType type; } cases[] = {
        {"DIR", true, TypeUInt4}, {"A1", true, TypeSInt2},  {"A2", true, TypeUInt4},
        {"B", false, 0},          {"A10", true, TypeUInt4}, {"LONG_ATTRIBUTE_NAME_OF_MANY_LETTERS", true, TypeUInt4},
        {"C", true, TypeBool},    {"A", false, 0},          {"A100", false, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const _vx_LOG_attribute_entry* e = d.get_attr_info_by_name(c.name);
        ASSERT_EQ(e != nullptr, c.there);
        if (e) {
            EXPECT_STREQ(e->get_name(), c.name);
            EXPECT_EQ(e->get_type(), c.type);
        }
    }
    // Six names were added, replacing A1 left the number unchanged, B went and C came: 6 - 1 + 1 =
    // 6.
    EXPECT_EQ(d.get_attr_count(), 6u);
    d.clear_attr_info();
    EXPECT_EQ(d.get_attr_info_by_name("A2"), nullptr);
    // A2 returns with another type, so finding TypeBool shows that the lookup reaches the new
    // attribute and not a leftover of the cleared one.
    d.add_attr_info("A2", TypeBool, false, nullptr);
    ASSERT_NE(d.get_attr_info_by_name("A2"), nullptr);
    EXPECT_EQ(d.get_attr_info_by_name("A2")->get_type(), TypeBool);
}
