// The definition file the log framework's tests share.
#ifndef JDEFS_H
#define JDEFS_H

#include "ldf_writer.h"
#include "vx_log_config.h"
#include "vx_log_types.h"

#include <string>

namespace jtest {

// Entry 1 carries one attribute of every type (A1 ... A24) and DIR; entry 2
// has the selector SEL; entry 3 formats money and percentages; entry 4 is a
// debug entry.
inline ldf::File standard_definitions()
{
    // Each entry is built in full and then copied into the list, so changes made after its
    // push_back would not reach the file.
    ldf::File f;
    f.version = "3.12";
    // Globals are declared once for the file. The wrapper's warning entry relies on SEVERITY_CODE
    // being here, since its own entry lists just the description.
    f.globals = {{"COMPUTER_NAME", TypeMBChar64, ""},      {"PRODUCT_VERSION", TypeMBChar32, ""},
                 {"PRODUCT_CODE", TypeUInt2, ""},          {"PRODUCT_PLATFORM_CODE", TypeUInt2, ""},
                 {"PRODUCT_LANGUAGE_CODE", TypeUInt4, ""}, {"COMPONENT_CODE", TypeUInt4, ""},
                 {"SEVERITY_CODE", TypeUInt1, ""},         {"REASON_CODE", TypeSInt4, ""},
                 {"REASON_CODE_SOURCE", TypeUInt4, ""},    {"TIMEZONE_DIFFERENCE", TypeSInt2, ""},
                 {"DAYLIGHT_SAVING_ACTIVE", TypeBool, ""}};
    // The loop uses the type code both as the type and in the name, so A24 has type 24. DIR comes
    // first, ahead of A1.
    ldf::Entry all;
    all.id = 1;
    all.mask = 0x1;
    all.msg_id = "MSG_DISK";
    all.msg_text = "Disk %s%DIR% is 100%% full";
    all.attrs.push_back({"DIR", TypeChar256, ""});
    for (unsigned t = 1; t <= 24; ++t)
        all.attrs.push_back({"A" + std::to_string(t), t, ""});
    f.entries.push_back(all);

    // SEL drives the choice of text: the selectors list values 5 and 6. The second has no message
    // id, which the writer stores as a bare zero length.
    ldf::Entry sel;
    sel.id = 2;
    sel.mask = 0x2;
    sel.msg_id = "MSG_SEL";
    sel.msg_text = "default %d%SEL%";
    sel.selector = "SEL";
    sel.attrs.push_back({"SEL", TypeUInt1, ""});
    sel.selectors.push_back({1, 5, "MSG_FIVE", "five is %d%SEL%"});
    sel.selectors.push_back({2, 6, "", "six"});
    f.entries.push_back(sel);

    // SIZE and NAME are declared but do not appear in the text, unlike AMOUNT, RATIO and Y.
    ldf::Entry money;
    money.id = 3;
    money.mask = 0x4;
    money.msg_id = "MSG_MONEY";
    money.msg_text = "%C%AMOUNT% and %P%RATIO%%x%Y%";
    money.attrs = {{"AMOUNT", TypeSInt4, ""}, {"RATIO", TypeSInt4, ""}, {"SIZE", TypeFloat, ""},
                   {"Y", TypeSInt4, ""}, {"NAME", TypeChar32, ""}};
    f.entries.push_back(money);

    // TEXT appears in the message, while COUNT is declared without being shown.
    ldf::Entry debug;
    debug.id = 4;
    debug.mask = 0x04000000u;
    debug.msg_id = "MSG_DEBUG";
    debug.msg_text = "debug %s%TEXT%";
    debug.attrs = {{"TEXT", TypeChar2K, ""}, {"COUNT", TypeUInt4, ""}};
    f.entries.push_back(debug);

    ldf::Entry wdebug;
    wdebug.id = 0x10000000u;
    wdebug.mask = 0x1;
    wdebug.msg_text = "%s%filename%:%d%line_no% %s%description%";
    wdebug.attrs = {{"process_id", TypeUInt4, ""},     {"thread_id", TypeUInt4, ""},
                    {"filename", TypeMBChar256, ""},   {"function_name", TypeMBChar256, ""},
                    {"line_no", TypeUInt4, ""},        {"data_id", TypeMBChar256, ""},
                    {"format", TypeUInt1, ""},         {"description", TypeMBChar2K, ""}};
    f.entries.push_back(wdebug);

    // The id equals VX_WRAPPER_WARN_ERROR_ENTRY_ID, used by writeWarnErrorEntry, which joins its
    // two texts into the one description.
    ldf::Entry warn;
    warn.id = 0x0400002Au;
    warn.mask = 0x1;
    warn.msg_text = "%s%description%";
    warn.attrs = {{"description", TypeMBChar2K, ""}};
    f.entries.push_back(warn);
    return f;
}

// Writes std.LDF into an existing directory, replacing an earlier one, and then makes it the
// definition path. The order matters: the file is in place before its path is passed on.
inline std::string load_standard_definitions(const std::string& dir)
{
    std::string path = dir + "/std.LDF";
    standard_definitions().write(path);
    vx_LOG_LogConfig::SetDefinitionPath(path.c_str());
    return path;
}

}  // namespace jtest

#endif
