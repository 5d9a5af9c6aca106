/*
 * Turns a log entry and its definition into readable text by filling placeholders of the form
 * %letter%name% with attribute values. Both public formatters pick a selector or default message,
 * split it into tokens, then look up each named attribute and check its type against the letter.
 * get_message returns Unicode text: it takes the message from the ICU catalog when
 * set_resource_path has opened one, and lets an ICU MessageFormat render the values.
 * get_vxString_message works from the definition's built-in text and renders with snprintf. The
 * catalog and the last formatter are shared by all callers behind one mutex.
 */
#include "vx_log_message.h"
#include "vx_exception.h"
#include "vx_log_config.h"
#include "vx_log_entry.h"
#include "vx_log_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/resbund.h>
#include <unicode/ucnv.h>

static const char* const SRC = "logmsg";

namespace {
// Process-wide state. A null bundle means no catalog is open, and messages then come from the
// definitions. The formatter belongs to the stored pattern, so the two must change together.
struct message_state {
    std::recursive_mutex mutex;  // guards everything below
    vx_String resource_path;
    std::unique_ptr<icu::ResourceBundle> bundle;
    icu::UnicodeString pattern;
    std::unique_ptr<icu::MessageFormat> formatter;
};

// Built on first use, which C++ makes thread-safe for a local static. The object is never deleted,
// so code that logs during static destruction still finds a live mutex and catalog.
message_state& mstate()
{
    static message_state* s = new message_state;
    return *s;
}

const char* const INVALID_MSG = "<VXX_logging_invalid_message_string> _vx_LOG_log_message::get_message:  ";

// Must not return: attribute_type dereferences its pointer straight after the null check that
// calls this.
[[noreturn]] void no_attribute(const vx_String& name)
{
    vx_String m(INVALID_MSG);
    m += "unable to find attribute value for \"";
    m += name;
    m += "\"!";
    throw VXX_logging_invalid_message_string(m.get_string(), 0);
}

// Raised when the placeholder letter and the attribute's type don't fit, such as 'f' on a string
// attribute.
[[noreturn]] void bad_specifier(const vx_String& name)
{
    vx_String m(INVALID_MSG);
    m += "invalid format specifier for attribute \"";
    m += name;
    m += "\"!";
    throw VXX_logging_invalid_message_string(m.get_string(), 0);
}

// An empty code page name is passed as null, which makes ICU use its default converter. Passing ""
// itself would select ICU's conversion for invariant characters, which doesn't cover accented or
// other non-ASCII text. The text must not be null, since strlen reads it.
icu::UnicodeString from_code_page(const char* text)
{
    const char* cp = vx_LOG_LogConfig::GetCodePage();
    return icu::UnicodeString(text, static_cast<int32_t>(strlen(text)), *cp ? cp : nullptr);
}

std::string to_utf8(const icu::UnicodeString& u)
{
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Standard fields are tried first, so a definition's own attribute with the same name as one of
// them is not consulted. A name found in neither place throws.
vx_AttributeType attribute_type(const _vx_LOG_log_definition& def, const vx_String& name)
{
    vx_AttributeType type = 0;
    if (is_default_info_fields(name.get_string(), type))
        return type;
    const _vx_LOG_attribute_entry* a = def.get_attr_info_by_name(name.get_string());
    if (!a)
        no_attribute(name);
    return a->get_type();
}

// Gives milliseconds since the epoch, the unit ICU uses for dates. TIMESTAMP is the entry's event
// time; other names are read as attributes.
double time_millis(const _vx_LOG_log_entry_imp& entry, const vx_String& name)
{
    vx_Time t = name == "TIMESTAMP" ? entry._event_time() : entry.get_attrib_time(name.get_string());
    // mktime reads its fields as local time, so a GMT value has to be shifted first or the result
    // would be off by the zone offset.
    if (t.is_GMT_time_mode())
        t.GMT_to_local();
    struct tm c = {};
    // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    c.tm_year = t.get_year() - 1900;
    c.tm_mon = t.get_month() - 1;
    c.tm_mday = t.get_day();
    c.tm_hour = t.get_hour();
    c.tm_min = t.get_minute();
    c.tm_sec = t.get_second();
    // A negative value lets mktime work out whether daylight saving applies on that date.
    c.tm_isdst = -1;
    return static_cast<double>(mktime(&c)) * 1000.0;
}

// Treats "" like null, so callers need one test to fall back to the default message.
const char* nonempty(const char* s)
{
    return s && *s ? s : nullptr;
}

// The chosen selector message, or null for the default message.
const _vx_LOG_selector_message* choose(const _vx_LOG_log_entry_imp& entry, const _vx_LOG_log_definition& def,
                                       bool use_default, unsigned selector)
{
    if (use_default)
        return nullptr;
    // An explicit index wins over the entry's selector attribute. Zero means no index was given,
    // and an index without a message throws instead of falling back.
    if (selector != 0) {
        const _vx_LOG_selector_message* m = def.get_selector_msg_by_index(selector);
        if (!m)
            throw VXX_logging_invalid_message_string(
                "<VXX_logging_invalid_message_string> Invalid selector message index specified.", 0);
        return m;
    }
    const _vx_LOG_attribute_entry* sel = def.get_selector_attribute();
    if (!sel)
        return nullptr;
    // The type comes from the entry, not the definition. If the entry's check of the attribute
    // fails, the default message is used.
    vx_AttributeType type;
    if (entry.check_attribute(sel->get_name(), type) != 0)
        return nullptr;
    // Signed values are converted to unsigned before the lookup, so -1 is searched for as
    // 4294967295. A selector that isn't an integer leads to the default message.
    unsigned value = 0;
    if (type == TypeUInt1)
        value = entry.get_attrib_1u(sel->get_name());
    else if (type == TypeUInt2)
        value = entry.get_attrib_2u(sel->get_name());
    else if (is_integer_attribute(type))
        value = static_cast<unsigned>(entry.get_attrib_as_4(sel->get_name()));
    else
        return nullptr;
    // May be null when no message matches the value; both callers then use the default message.
    return def.get_selector_msg_by_value(value);
}
}  // namespace

// Opens the catalog for the default ICU locale, replacing the current one. A null path closes it,
// after which get_message uses the definitions' built-in text.
void _vx_LOG_log_message::set_resource_path(const char* path)
{
    message_state& s = mstate();
    std::lock_guard<std::recursive_mutex> l(s.mutex);
    if (!path) {
        s.bundle.reset();
        s.resource_path = "";
        LogDebugMessage(2, "%s:%d message catalog closed\n", SRC, __LINE__);
        return;
    }
    s.resource_path = path;
    s.bundle.reset();
    // ICU calls do nothing when handed a status that already holds a failure, so it must start as
    // U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    s.bundle.reset(new icu::ResourceBundle(path, icu::Locale::getDefault(), status));
    // Tested before the general failure check so that a missing bundle gets its own message. Both
    // cases throw the same exception type.
    if (status == U_MISSING_RESOURCE_ERROR) {
        LogDebugMessage(1, "%s:%d resource bundle %s missing\n", SRC, __LINE__, path);
        vx_String m("<VXX_logging_missing_resource> Unable to locate resource bundle \"");
        m += path;
        m += "\".";
        throw VXX_logging_missing_resource(m.get_string(), 0);
    }
    if (U_FAILURE(status)) {
        LogDebugMessage(1, "%s:%d resource bundle %s failed\n", SRC, __LINE__, path);
        vx_String m("<VXX_logging_missing_resource> Unable to access resource bundle \"");
        m += path;
        m += "\".";
        throw VXX_logging_missing_resource(m.get_string(), 0);
    }
}

const char* _vx_LOG_log_message::get_resource_path()
{
    return mstate().resource_path.get_string();
}

// Looks up one id in the catalog's STRING_TABLE and throws if the catalog, the table or the string
// can't be had.
icu::UnicodeString _vx_LOG_log_message::_get_string(const char* id)
{
    message_state& s = mstate();
    std::lock_guard<std::recursive_mutex> l(s.mutex);
    UErrorCode status = U_ZERO_ERROR;
    // Needed even though _get_message_string has already seen a bundle: it releases the lock
    // before calling here, so another thread may have closed the catalog in between.
    if (!s.bundle)
        throw VXX_logging_missing_resource("< VXX_logging_missing_resource> Unable to access the string table resource.", 0);
    icu::ResourceBundle table = s.bundle->get("STRING_TABLE", status);
    if (U_FAILURE(status))
        throw VXX_logging_missing_resource("< VXX_logging_missing_resource> Unable to access the string table resource.", 0);
    icu::UnicodeString text = table.getStringEx(id, status);
    if (U_FAILURE(status))
        throw VXX_logging_missing_resource(
            "<VXX_logging_missing_resource> Unable to retrieve the string from the string table.", 0);
    return text;
}

// Splits text at '%' signs. "Disk %s%NAME% full" gives literal "Disk ", specifier 's', argument
// "NAME" and literal " full". Each placeholder has three signs: one before the letter, one between
// letter and name, one after the name.
void _vx_LOG_log_message::_tokenize_vxString(const vx_String& text, _vx_LOG_msg_token_list& list)
{
    list.clear();
    const char* s = text.get_string();
    unsigned n = text.get_length();
    unsigned start = 0;
    int state = 0;  // 0 literal, 1 letter, 2 name
    for (unsigned i = 0; i < n; ++i) {
        if (s[i] != '%')
            continue;
        if (state == 0) {
            // A doubled sign is an escape only outside a placeholder: "100%% done" gives "100",
            // "%" and " done". Both signs are consumed, so the second can't open a placeholder.
            if (i + 1 < n && s[i + 1] == '%') {
                if (i > start)
                    list.push_back({_VX_LITERAL_TOKEN, vx_String(std::string(s + start, i - start).c_str()), {}, 0});
                list.push_back({_VX_LITERAL_TOKEN, vx_String("%"), {}, 0});
                ++i;
                start = i + 1;
                continue;
            }
            if (i > start)
                list.push_back({_VX_LITERAL_TOKEN, vx_String(std::string(s + start, i - start).c_str()), {}, 0});
            // A lone '%' as the last character has no letter to read, so it throws here.
            if (i + 1 >= n)
                throw VXX_index_out_of_bounds(nullptr, 0);
            list.push_back({_VX_FMT_SPECIFIER_TOKEN, vx_String(), {}, static_cast<unsigned char>(s[i + 1])});
            state = 1;
            start = i + 1;
        } else if (state == 1) {
            // The letter was stored when the first sign was met, so this sign just marks where the
            // name begins.
            state = 2;
            start = i + 1;
        } else {
            list.push_back({_VX_ARG_SPECIFIER_TOKEN, vx_String(std::string(s + start, i - start).c_str()), {}, 0});
            state = 0;
            start = i + 1;
        }
    }
    // Inside an unfinished placeholder nothing more is added. Its specifier is then left without
    // an argument token, which argument_after rejects.
    if (state == 0 && start < n)
        list.push_back({_VX_LITERAL_TOKEN, vx_String(s + start), {}, 0});
}

// Unicode counterpart of _tokenize_vxString with the same three states. Literals go in utext,
// while names are stored as UTF-8 in text because attributes are looked up by narrow strings.
void _vx_LOG_log_message::_tokenize_string(const icu::UnicodeString& text, _vx_LOG_msg_token_list& list)
{
    list.clear();
    int32_t n = text.length();
    int32_t start = 0;
    int state = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (text.charAt(i) != u'%')
            continue;
        if (state == 0) {
            if (i + 1 < n && text.charAt(i + 1) == u'%') {
                if (i > start)
                    list.push_back({_VX_LITERAL_TOKEN, vx_String(), icu::UnicodeString(text, start, i - start), 0});
                list.push_back({_VX_LITERAL_TOKEN, vx_String(), icu::UnicodeString(u"%"), 0});
                ++i;
                start = i + 1;
                continue;
            }
            if (i > start)
                list.push_back({_VX_LITERAL_TOKEN, vx_String(), icu::UnicodeString(text, start, i - start), 0});
            // A '%' at the very end gets 0xFF as its letter instead of throwing at this point. No
            // argument follows it, so argument_after throws when the message is formatted.
            unsigned char letter = i + 1 < n ? static_cast<unsigned char>(text.charAt(i + 1) & 0xFF) : 0xFF;
            list.push_back({_VX_FMT_SPECIFIER_TOKEN, vx_String(), {}, letter});
            state = 1;
            start = i + 1;
        } else if (state == 1) {
            state = 2;
            start = i + 1;
        } else {
            std::string name = to_utf8(icu::UnicodeString(text, start, i - start));
            list.push_back({_VX_ARG_SPECIFIER_TOKEN, vx_String(name.c_str()), {}, 0});
            state = 0;
            start = i + 1;
        }
    }
    if (state == 0 && start < n)
        list.push_back({_VX_LITERAL_TOKEN, vx_String(), icu::UnicodeString(text, start, n - start), 0});
}

// Counts placeholders, not distinct names: an attribute used twice counts twice, and "%%" counts
// as none.
unsigned _vx_LOG_log_message::_get_number_of_attributes(const _vx_LOG_msg_token_list& list)
{
    unsigned n = 0;
    for (const auto& t : list)
        if (t.type == _VX_FMT_SPECIFIER_TOKEN)
            ++n;
    return n;
}

// With a catalog open the text is found by message id, otherwise it is the definition's built-in
// text. In both modes a selector message whose id or text is empty gives way to the default.
icu::UnicodeString _vx_LOG_log_message::_get_message_string(const _vx_LOG_log_entry_imp& entry,
                                                            const _vx_LOG_log_definition& def, bool use_default,
                                                            unsigned selector)
{
    const _vx_LOG_selector_message* m = choose(entry, def, use_default, selector);
    // The lock covers just this test and is released before any lookup.
    bool catalog;
    {
        std::lock_guard<std::recursive_mutex> l(mstate().mutex);
        catalog = mstate().bundle != nullptr;
    }
    if (!catalog) {
        const char* text = m && nonempty(m->get_msg_text()) ? m->get_msg_text() : def.get_default_msg_text();
        return icu::UnicodeString(text ? text : "", -1, US_INV);
    }
    const char* id = m && nonempty(m->get_msg_id()) ? m->get_msg_id() : nonempty(def.get_default_msg_id());
    // Catalog mode needs an id and doesn't fall back to built-in text; without a catalog, missing
    // text simply gives an empty message.
    if (!id)
        throw VXX_logging_invalid_definition("<VXX_logging_invalid_definition>  no default message", 0);
    return _get_string(id);
}

// Uses built-in text whether or not a catalog is open.
vx_String _vx_LOG_log_message::_get_message_vxString(const _vx_LOG_log_entry_imp& entry,
                                                     const _vx_LOG_log_definition& def, bool use_default,
                                                     unsigned selector)
{
    const _vx_LOG_selector_message* m = choose(entry, def, use_default, selector);
    const char* text = m && nonempty(m->get_msg_text()) ? m->get_msg_text() : def.get_default_msg_text();
    return vx_String(text ? text : "");
}

// Returns the name token that must directly follow the specifier at i. The pointer refers into the
// list, so the list must not change while it is used. Callers step i past this token themselves.
static const _vx_LOG_msg_token* argument_after(const _vx_LOG_msg_token_list& list, size_t i)
{
    if (i + 1 >= list.size() || list[i + 1].type != _VX_ARG_SPECIFIER_TOKEN)
        throw VXX_logging_invalid_message_string(
            "<VXX_logging_invalid_message_string> _vx_LOG_log_message::get_message:  malformed placeholder!", 0);
    return &list[i + 1];
}

// Rewrites the message as an ICU pattern plus an argument array. "Disk %s%NAME% has %d%COUNT%"
// becomes "Disk {0} has {1,number,##########}" with the two values as arguments 0 and 1.
icu::UnicodeString _vx_LOG_log_message::get_message(const _vx_LOG_log_entry_imp& entry,
                                                    const _vx_LOG_log_definition& def, bool use_default,
                                                    unsigned selector)
{
    icu::UnicodeString text = _get_message_string(entry, def, use_default, selector);
    _vx_LOG_msg_token_list tokens;
    _tokenize_string(text, tokens);
    std::vector<icu::Formattable> args;
    icu::UnicodeString pattern;
    char piece[64];
    for (size_t i = 0; i < tokens.size(); ++i) {
        const _vx_LOG_msg_token& t = tokens[i];
        if (t.type == _VX_LITERAL_TOKEN) {
            pattern += t.utext;
            continue;
        }
        if (t.type != _VX_FMT_SPECIFIER_TOKEN)
            continue;
        const _vx_LOG_msg_token* a = argument_after(tokens, i);
        ++i;
        const vx_String& name = a->text;
        vx_AttributeType type = attribute_type(def, name);
        // Taken before the value is added, so it is the index the value will have.
        unsigned k = static_cast<unsigned>(args.size());
        switch (t.letter) {
        case 's':
            if (is_string_attribute(type))
                args.emplace_back(from_code_page(entry.get_attrib_str(name.get_string())));
            else if (is_unicode_string_attribute(type))
                args.emplace_back(from_code_page(entry.get_attrib_mbstr(name.get_string())));
            else
                bad_specifier(name);
            snprintf(piece, sizeof piece, "{%u}", k);
            break;
        case 'd':
        case 'u':
            if (!is_integer_attribute(type))
                bad_specifier(name);
            args.emplace_back(static_cast<int64_t>(entry.get_attrib_as_4(name.get_string())));
            // The pattern has no comma, so digits aren't grouped: 1234567 stays 1234567.
            snprintf(piece, sizeof piece, "{%u,number,##########}", k);
            break;
        case 'f':
            if (!is_float_attribute(type))
                bad_specifier(name);
            args.emplace_back(entry.get_attrib_float8(name.get_string()));
            snprintf(piece, sizeof piece, "{%u,number}", k);
            break;
        case 'C':
        case 'P':
            if (is_integer_attribute(type))
                args.emplace_back(static_cast<int64_t>(entry.get_attrib_as_4(name.get_string())));
            else if (is_float_attribute(type))
                args.emplace_back(entry.get_attrib_float8(name.get_string()));
            else
                bad_specifier(name);
            snprintf(piece, sizeof piece, t.letter == 'C' ? "{%u,number,currency}" : "{%u,number,percent}", k);
            break;
        case 'D':
        case 'T':
            if (!is_time_attribute(type))
                bad_specifier(name);
            // The kIsDate flag makes this a date argument; without it the value would be a plain
            // double.
            args.emplace_back(time_millis(entry, name), icu::Formattable::kIsDate);
            snprintf(piece, sizeof piece, t.letter == 'D' ? "{%u,date}" : "{%u,time}", k);
            break;
        // This continues the token loop, skipping the append below, so a piece left from an
        // earlier placeholder isn't repeated. The name token was already passed and no argument
        // number is used up.
        default:
            continue;  // an unknown letter produces nothing
        }
        pattern += icu::UnicodeString(piece, -1, US_INV);
    }
    message_state& s = mstate();
    // Held until the result is ready, because the formatter is shared and another thread could
    // replace it during formatting.
    std::lock_guard<std::recursive_mutex> l(s.mutex);
    // Values aren't part of the pattern, so repeated messages with the same wording reuse the
    // parsed formatter.
    if (!(s.formatter && pattern == s.pattern)) {
        s.formatter.reset();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::MessageFormat> f(new icu::MessageFormat(pattern, status));
        if (U_FAILURE(status))
            throw VXX_logging_internal_error(
                "<VXX_logging_internal_error> _vx_LOG_log_message::get_message:  MessageFormat constructor failed! "
                "most caused by number of attribute in message txt more than 9. (now ICU only support 0-9 tags)",
                0);
        // Stored only once construction has succeeded. After a failure the formatter is null,
        // which forces the next call to build again whatever the old pattern was.
        s.formatter = std::move(f);
        s.pattern = pattern;
    }
    icu::UnicodeString result;
    icu::FieldPosition pos(icu::FieldPosition::DONT_CARE);
    UErrorCode status = U_ZERO_ERROR;
    s.formatter->format(args.data(), static_cast<int32_t>(args.size()), result, pos, status);
    if (U_FAILURE(status))
        throw VXX_logging_internal_error(
            "<VXX_logging_internal_error> _vx_LOG_log_message::get_message:  MessageFormat::format() failed!", 0);
    return result;
}

// Narrow counterpart of get_message that appends each value directly to the result, with no ICU
// formatting and no shared state.
vx_String _vx_LOG_log_message::get_vxString_message(const _vx_LOG_log_entry_imp& entry,
                                                    const _vx_LOG_log_definition& def, bool use_default,
                                                    unsigned selector)
{
    vx_String text = _get_message_vxString(entry, def, use_default, selector);
    _vx_LOG_msg_token_list tokens;
    _tokenize_vxString(text, tokens);
    vx_String result;
    // Large enough for any double under %f: at most 309 integer digits, a sign, a point and 6
    // decimals, with room for an added '$' or '%'.
    char buf[512];
    for (size_t i = 0; i < tokens.size(); ++i) {
        const _vx_LOG_msg_token& t = tokens[i];
        if (t.type == _VX_LITERAL_TOKEN) {
            result += t.text;
            continue;
        }
        if (t.type != _VX_FMT_SPECIFIER_TOKEN)
            continue;
        const _vx_LOG_msg_token* a = argument_after(tokens, i);
        ++i;
        const char* name = a->text.get_string();
        vx_AttributeType type = attribute_type(def, a->text);
        // Cleared for each placeholder because buf is appended after the switch. Strings go
        // straight into result, so they aren't limited by its size, and unknown letters add
        // nothing.
        buf[0] = '\0';
        switch (t.letter) {
        case 's':
            if (is_string_attribute(type))
                result += entry.get_attrib_str(name);
            else if (is_unicode_string_attribute(type))
                result += entry.get_attrib_mbstr(name);
            else
                bad_specifier(a->text);
            break;
        case 'd':
        case 'u':
            // Booleans have their own getter and print as 1 or 0.
            if (type == TypeBool)
                snprintf(buf, sizeof buf, "%d", entry.get_attrib_bool(name) ? 1 : 0);
            else if (is_unsigned_integer_attribute(type))
                snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(entry.get_attrib_as_4(name)));
            else if (is_signed_integer_attribute(type))
                snprintf(buf, sizeof buf, "%d", entry.get_attrib_as_4(name));
            else
                bad_specifier(a->text);
            break;
        case 'f':
            if (!is_float_attribute(type))
                bad_specifier(a->text);
            snprintf(buf, sizeof buf, "%f", entry.get_attrib_float8(name));
            break;
        case 'C':
            if (is_integer_attribute(type)) {
                int v = entry.get_attrib_as_4(name);
                // Prints the magnitude without a sign, so -5 gives "$5". Negating in unsigned
                // arithmetic also handles -2147483648, whose positive value doesn't fit in an int.
                snprintf(buf, sizeof buf, "$%u", v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v));
            } else if (is_float_attribute(type)) {
                snprintf(buf, sizeof buf, "$%f", std::fabs(entry.get_attrib_float8(name)));
            } else {
                bad_specifier(a->text);
            }
            break;
        case 'P':
            if (is_integer_attribute(type))
                snprintf(buf, sizeof buf, "%lld%%", static_cast<long long>(entry.get_attrib_as_4(name)) * 100);
            else if (is_float_attribute(type))
                snprintf(buf, sizeof buf, "%f%%", entry.get_attrib_float8(name) * 100.0);
            else
                bad_specifier(a->text);
            break;
        case 'D':
        case 'T': {
            if (!is_time_attribute(type))
                bad_specifier(a->text);
            // TIMESTAMP is taken from the entry's event time, as in time_millis.
            vx_Time tv = a->text == "TIMESTAMP" ? entry._event_time() : entry.get_attrib_time(name);
            if (t.letter == 'D')
                tv.print_date_out(buf, 32);
            else
                tv.print_time_out(buf, 32);
            break;
        }
        default:
            break;
        }
        result += buf;
    }
    return result;
}
