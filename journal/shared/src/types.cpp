/*
 * Translates attribute types between names and numeric codes, groups the codes into families, and
 * turns typed values into text. Text can be appended to a NUL-terminated string, written to a
 * stdio stream, or printed at a given address by _vx_LOG_print_number. Integers and doubles go
 * through the same helpers on each route, so a value reads the same wherever it lands. Stream
 * output ends in _VX_fprintf, which turns write errors into exceptions. The appending overloads
 * take no buffer size, so their caller must guarantee the room.
 */
#include "vx_log_types.h"
#include "vx_exception.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>

struct type_name { const char* name; unsigned code; };

// The entry with the null name ends both lookups, so it must stay last. The codes reappear as
// plain numbers in the is_..._attribute tests and in _vx_LOG_string_type_limit; renumbering a type
// here means changing those too.
static const type_name type_names[] = {
    {"TypeBool", 1}, {"TypeUInt1", 2}, {"TypeSInt1", 3}, {"TypeUInt2", 4}, {"TypeSInt2", 5},
    {"TypeUInt4", 6}, {"TypeSInt4", 7}, {"TypeFloat", 8}, {"TypeChar32", 9}, {"TypeChar64", 10},
    {"TypeChar128", 11}, {"TypeChar256", 12}, {"TypeChar1K", 13}, {"TypeChar2K", 14},
    {"TypeMBChar32", 15}, {"TypeMBChar64", 16}, {"TypeMBChar128", 17}, {"TypeMBChar256", 18},
    {"TypeMBChar1K", 19}, {"TypeMBChar2K", 20}, {"TypeDate", 21}, {"TypeTime", 22},
    {"TypeTimestamp", 23}, {"TypeGUID", 24}, {nullptr, 0}};

// Matching is exact and case-sensitive. Null and unknown names both give 0, a code no named type
// uses.
vx_AttributeType _vx_LOG_get_attribute_type_code(const char* name)
{
    if (!name)
        return 0;
    for (const type_name* t = type_names; t->name; ++t)
        if (strcmp(t->name, name) == 0)
            return static_cast<vx_AttributeType>(t->code);
    return 0;
}

// Code 0 gives "TypeUnknown": the loop stops at the null name before its code can be compared.
const char* _vx_LOG_get_attribute_type_string(unsigned code)
{
    for (const type_name* t = type_names; t->name; ++t)
        if (t->code == code)
            return t->name;
    return "TypeUnknown";
}

// Code 24, TypeGUID, counts as a string here although it has no entry in the length limits.
bool is_string_attribute(unsigned c) { return (c >= 9 && c <= 14) || c == 24; }
bool is_unicode_string_attribute(unsigned c) { return c >= 15 && c <= 20; }
bool is_unsigned_integer_attribute(unsigned c) { return c == 2 || c == 4 || c == 6; }
// Code 1, TypeBool, is grouped with the signed integers, so is_integer_attribute accepts it as
// well.
bool is_signed_integer_attribute(unsigned c) { return c == 1 || c == 3 || c == 5 || c == 7; }
bool is_integer_attribute(unsigned c) { return is_unsigned_integer_attribute(c) || is_signed_integer_attribute(c); }
bool is_float_attribute(unsigned c) { return c == 8; }
bool is_time_attribute(unsigned c) { return c >= 21 && c <= 23; }

// The narrow and MB families list their sizes in the same order and so share one table: code 13
// (TypeChar1K) reads limits[4] = 1024, code 17 (TypeMBChar128) reads limits[2] = 128. Any other
// code, TypeGUID included, gives 0.
unsigned _vx_LOG_string_type_limit(unsigned code)
{
    static const unsigned limits[6] = {32, 64, 128, 256, 1024, 2048};
    if (code >= 9 && code <= 14)
        return limits[code - 9];
    if (code >= 15 && code <= 20)
        return limits[code - 15];
    return 0;
}

// Sets type only when the name is one of the built-in fields; on false the caller's value is left
// as it was.
bool is_default_info_fields(const char* name, vx_AttributeType& type)
{
    if (!name)
        return false;
    if (!strcmp(name, "PRODUCT_ID") || !strcmp(name, "COMPONENT_ID") || !strcmp(name, "VERSION_ID") ||
        !strcmp(name, "COMPONENT_VERSION_ID")) {
        type = TypeMBChar32;
        return true;
    }
    if (!strcmp(name, "TIMESTAMP")) {
        type = TypeTimestamp;
        return true;
    }
    return false;
}

// Writes the digits and the NUL; returns the end of the digits. The digits
// go straight to their places, last first.
static char* utoa_end(char* buffer, unsigned value)
{
    // Two digits at a time: every record prints a dozen numbers.
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";
    // The digit count has to be known first, because the digits are then filled in from the right.
    // Zero counts as one digit.
    unsigned digits = value < 10u           ? 1
                      : value < 100u        ? 2
                      : value < 1000u       ? 3
                      : value < 10000u      ? 4
                      : value < 100000u     ? 5
                      : value < 1000000u    ? 6
                      : value < 10000000u   ? 7
                      : value < 100000000u  ? 8
                      : value < 1000000000u ? 9
                                            : 10;
    char* end = buffer + digits;
    *end = '\0';
    char* p = end;
    // Each round takes the two lowest digits. For 1234, i is 68 and "34" is written, leaving 12,
    // which the two-digit branch below turns into "12".
    while (value >= 100) {
        // The pair index must be taken before the division drops those digits.
        unsigned i = (value % 100) * 2;
        value /= 100;
        *--p = pairs[i + 1];
        *--p = pairs[i];
    }
    if (value >= 10) {
        *--p = pairs[value * 2 + 1];
        *--p = pairs[value * 2];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return end;
}

static char* itoa_end(char* buffer, int value)
{
    if (value < 0) {
        buffer[0] = '-';
        // Negating in unsigned arithmetic keeps the smallest int defined: -2147483648 becomes
        // 2147483648u, which plain negation could not represent.
        return utoa_end(buffer + 1, 0u - static_cast<unsigned>(value));
    }
    return utoa_end(buffer, static_cast<unsigned>(value));
}

void my_itoa(char* buffer, unsigned value) { utoa_end(buffer, value); }

void my_itoa(char* buffer, int value) { itoa_end(buffer, value); }

// Returns the number of bytes written. A zero or negative length writes nothing, which also keeps
// a negative value from turning into a huge size_t. The stream's error flag is still tested in
// that case, so an error left on the stream throws even without new data.
int _VX_fprintf(FILE* file, const char* data, int length)
{
    // Every write is checked: a failed write or flush is reported at once.
    size_t n = length > 0 ? fwrite(data, 1, static_cast<size_t>(length), file) : 0;
    if ((length > 0 && n != static_cast<size_t>(length)) || ferror(file)) {
        // A full disk and an exhausted quota get their own exception type, so callers can tell
        // them from other device errors.
        if (errno == ENOSPC || errno == EDQUOT)
            throw VXX_out_of_disk_space("error when write the entry to disk, maybe out of disk space", 0);
        throw VXX_logging_log_device_io("error when write the entry to disk", 0);
    }
    return static_cast<int>(n);
}

static void append(char* buffer, const char* text)
{
    strcat(buffer, text);
}

// Converts a copy, since v is const and local_to_GMT changes the object it is called on. out must
// hold at least 128 bytes, the size passed to print_out.
static void time_text(const vx_Time& v, char* out)
{
    vx_Time t(v);
    t.local_to_GMT();
    out[0] = '\0';
    t.print_out(out, 128);
}

// Numbers are printed straight at the end of the text they extend.
static char* text_end(char* b) { return b + strlen(b); }

// This and the overloads below extend the text already in b, so b must hold a terminated string
// before the first call.
void printf_out_attribute_value(char* b, bool v)
{
    char* e = text_end(b);
    e[0] = v ? '1' : '0';
    e[1] = '\0';
}
void printf_out_attribute_value(char* b, unsigned char v) { my_itoa(text_end(b), static_cast<unsigned>(v)); }
// The cast through signed char fixes the sign on platforms where plain char is unsigned: byte 0xFF
// prints as -1 everywhere.
void printf_out_attribute_value(char* b, char v) { my_itoa(text_end(b), static_cast<int>(static_cast<signed char>(v))); }
void printf_out_attribute_value(char* b, unsigned short v) { my_itoa(text_end(b), static_cast<unsigned>(v)); }
void printf_out_attribute_value(char* b, short v) { my_itoa(text_end(b), static_cast<int>(v)); }
void printf_out_attribute_value(char* b, unsigned v) { my_itoa(text_end(b), v); }
void printf_out_attribute_value(char* b, int v) { my_itoa(text_end(b), v); }
// Values that are whole millionths below 2^52 (counts, halves, most
// measured values) print as two integers: when v * 1e6 rounds to an
// integer that small, the exact product lies within a quarter of it, so
// the integer is also the exact value rounded to six places. Writes at
// most 22 characters and the NUL and returns their end; null when the
// value is not such.
static char* whole_millionths(char* p, double v)
{
    double scaled = v * 1e6;
    // Written as a negated range test so that NaN, which fails both comparisons, is turned away
    // along with infinities and large values. It also keeps the cast to long long in range.
    if (!(scaled > -4503599627370496.0 && scaled < 4503599627370496.0))
        return nullptr;
    long long whole = static_cast<long long>(scaled);
    // A fraction left after scaling means more than six decimals: 2.5 scales to 2500000 and
    // passes, 1.0/3 does not. Nothing has been written to p up to here, so a null return leaves
    // the caller's text intact.
    if (static_cast<double>(whole) != scaled)
        return nullptr;
    unsigned long long m = static_cast<unsigned long long>(whole < 0 ? -whole : whole);
    // Tests the sign bit rather than v < 0 so that negative zero prints "-0.000000", as "%f" does.
    if (std::signbit(v))
        *p++ = '-';
    unsigned long long ip = m / 1000000;
    unsigned frac = static_cast<unsigned>(m % 1000000);
    // The integer part can reach about 4.5 billion, beyond what utoa_end accepts. 4500000000 is
    // split into 4 and 500000000, and the low part is padded to nine digits so its leading zeros
    // survive.
    if (ip > 0xFFFFFFFFull) {
        p = utoa_end(p, static_cast<unsigned>(ip / 1000000000));
        unsigned low = static_cast<unsigned>(ip % 1000000000);
        for (int i = 8; i >= 0; --i, low /= 10)
            p[i] = static_cast<char>('0' + low % 10);
        p += 9;
    } else {
        p = utoa_end(p, static_cast<unsigned>(ip));
    }
    *p++ = '.';
    // Fills all six places from the right, keeping leading zeros: a frac of 5000 becomes "005000".
    for (int i = 5; i >= 0; --i, frac /= 10)
        p[i] = static_cast<char>('0' + frac % 10);
    p[6] = '\0';
    return p + 6;
}

// Same text as "%f" (the exact value rounded to six places), without the
// cost of printf.
static void fixed6(char* t, size_t size, double v)
{
    if (size >= 32 && whole_millionths(t, v))
        return;
    if (!std::isfinite(v)) {
        snprintf(t, size, "%f", v);
        return;
    }
    // to_chars adds no terminator, so one byte is held back for the NUL stored below.
    auto r = std::to_chars(t, t + size - 1, v, std::chars_format::fixed, 6);
    if (r.ec != std::errc())
        snprintf(t, size, "%f", v);
    else
        *r.ptr = '\0';
}

void printf_out_attribute_value(char* b, double v)
{
    char* e = text_end(b);
    if (whole_millionths(e, v))
        return;
    // The largest double needs 309 integer digits plus sign, point and six decimals, 317
    // characters in all, so 512 is enough.
    char t[512];
    fixed6(t, sizeof t, v);
    append(b, t);
}
// Writes at out itself instead of appending, and returns the end of the text so that the caller
// can continue there. Null means nothing was written: the type is not numeric, or a double is not
// a whole number of millionths and needs another route. Each cast relies on get_type_code matching
// the holder's real type.
char* _vx_LOG_print_number(char* out, const _vx_LOG_type_base& value)
{
    switch (value.get_type_code()) {
    case TypeBool:
        out[0] = static_cast<const _vx_LOG_value_holder<bool>&>(value).get() ? '1' : '0';
        out[1] = '\0';
        return out + 1;
    case TypeUInt1:
        return utoa_end(out, static_cast<const _vx_LOG_value_holder<unsigned char>&>(value).get());
    case TypeSInt1:
        return itoa_end(out, static_cast<signed char>(static_cast<const _vx_LOG_value_holder<char>&>(value).get()));
    case TypeUInt2:
        return utoa_end(out, static_cast<const _vx_LOG_value_holder<unsigned short>&>(value).get());
    case TypeSInt2:
        return itoa_end(out, static_cast<const _vx_LOG_value_holder<short>&>(value).get());
    case TypeUInt4:
        return utoa_end(out, static_cast<const _vx_LOG_value_holder<unsigned>&>(value).get());
    case TypeSInt4:
        return itoa_end(out, static_cast<const _vx_LOG_value_holder<int>&>(value).get());
    case TypeFloat:
        return whole_millionths(out, static_cast<const _vx_LOG_value_holder<double>&>(value).get());
    default:
        return nullptr;
    }
}

void printf_out_attribute_value(char* b, const vx_String& v) { append(b, v.get_string()); }
void printf_out_attribute_value(char* b, const _vx_LOG_ustring& v) { append(b, v.get_string()); }
void printf_out_attribute_value(char* b, const vx_Time& v) { char t[128]; time_text(v, t); append(b, t); }
void printf_out_attribute_value(char* b, const char* v) { if (v) append(b, v); }

static void put(FILE* f, const char* text) { _VX_fprintf(f, text, static_cast<int>(strlen(text))); }

void printf_attribute_value(FILE* f, bool v) { put(f, v ? "1" : "0"); }
// 16 bytes hold any 32-bit integer: the longest, "-2147483648", takes 11 characters and the NUL.
void printf_attribute_value(FILE* f, unsigned char v) { char t[16]; my_itoa(t, static_cast<unsigned>(v)); put(f, t); }
void printf_attribute_value(FILE* f, char v) { char t[16]; my_itoa(t, static_cast<int>(static_cast<signed char>(v))); put(f, t); }
void printf_attribute_value(FILE* f, unsigned short v) { char t[16]; my_itoa(t, static_cast<unsigned>(v)); put(f, t); }
void printf_attribute_value(FILE* f, short v) { char t[16]; my_itoa(t, static_cast<int>(v)); put(f, t); }
void printf_attribute_value(FILE* f, unsigned v) { char t[16]; my_itoa(t, v); put(f, t); }
void printf_attribute_value(FILE* f, int v) { char t[16]; my_itoa(t, v); put(f, t); }
void printf_attribute_value(FILE* f, double v) { char t[512]; fixed6(t, sizeof t, v); put(f, t); }
// Uses the length the string reports instead of scanning for the NUL as put does.
void printf_attribute_value(FILE* f, const vx_String& v) { _VX_fprintf(f, v.get_string(), static_cast<int>(v.get_length())); }
void printf_attribute_value(FILE* f, const _vx_LOG_ustring& v) { put(f, v.get_string()); }
void printf_attribute_value(FILE* f, const vx_Time& v) { char t[128]; time_text(v, t); put(f, t); }
void printf_attribute_value(FILE* f, const char* v) { if (v) put(f, v); }

void _vx_LOG_value_text(const _vx_LOG_type_base& value, vx_String& out)
{
    // Longest text: a 2K string, escaped to at most twice its length.
    static thread_local char buffer[8200];
    // The buffer keeps its content between calls on the same thread, so it is emptied before
    // print_out is given it.
    buffer[0] = '\0';
    value.print_out(buffer);
    out = buffer;
}
