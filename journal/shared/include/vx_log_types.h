// Attribute type codes and the typed value holders of log entries.
#ifndef VX_LOG_TYPES_H
#define VX_LOG_TYPES_H

#include "vx_log_util.h"
#include "vx_string.h"
#include "vx_time.h"

#include <cstdio>
#include <cstring>

typedef unsigned char vx_AttributeType;

enum {
    TypeBool = 1, TypeUInt1, TypeSInt1, TypeUInt2, TypeSInt2, TypeUInt4, TypeSInt4, TypeFloat,
    TypeChar32, TypeChar64, TypeChar128, TypeChar256, TypeChar1K, TypeChar2K,
    TypeMBChar32, TypeMBChar64, TypeMBChar128, TypeMBChar256, TypeMBChar1K, TypeMBChar2K,
    TypeDate, TypeTime, TypeTimestamp, TypeGUID
};

vx_AttributeType _vx_LOG_get_attribute_type_code(const char* name);
const char* _vx_LOG_get_attribute_type_string(unsigned code);
bool is_string_attribute(unsigned code);
bool is_unicode_string_attribute(unsigned code);
bool is_unsigned_integer_attribute(unsigned code);
bool is_signed_integer_attribute(unsigned code);
bool is_integer_attribute(unsigned code);
bool is_float_attribute(unsigned code);
bool is_time_attribute(unsigned code);
bool is_default_info_fields(const char* name, vx_AttributeType& type);
// Length limit of a string type (32 ... 2048), 0 for other types.
unsigned _vx_LOG_string_type_limit(unsigned code);

void my_itoa(char* buffer, int value);
void my_itoa(char* buffer, unsigned value);
int _VX_fprintf(FILE* file, const char* data, int length);

void printf_out_attribute_value(char* buffer, bool v);
void printf_out_attribute_value(char* buffer, unsigned char v);
void printf_out_attribute_value(char* buffer, char v);
void printf_out_attribute_value(char* buffer, unsigned short v);
void printf_out_attribute_value(char* buffer, short v);
void printf_out_attribute_value(char* buffer, unsigned v);
void printf_out_attribute_value(char* buffer, int v);
void printf_out_attribute_value(char* buffer, double v);
void printf_out_attribute_value(char* buffer, const vx_String& v);
void printf_out_attribute_value(char* buffer, const _vx_LOG_ustring& v);
void printf_out_attribute_value(char* buffer, const vx_Time& v);
void printf_out_attribute_value(char* buffer, const char* v);

void printf_attribute_value(FILE* f, bool v);
void printf_attribute_value(FILE* f, unsigned char v);
void printf_attribute_value(FILE* f, char v);
void printf_attribute_value(FILE* f, unsigned short v);
void printf_attribute_value(FILE* f, short v);
void printf_attribute_value(FILE* f, unsigned v);
void printf_attribute_value(FILE* f, int v);
void printf_attribute_value(FILE* f, double v);
void printf_attribute_value(FILE* f, const vx_String& v);
void printf_attribute_value(FILE* f, const _vx_LOG_ustring& v);
void printf_attribute_value(FILE* f, const vx_Time& v);
void printf_attribute_value(FILE* f, const char* v);

// Text of one value, as the text and CSV devices write it.
void _vx_LOG_value_text(const class _vx_LOG_type_base& value, vx_String& out);

class _vx_LOG_type_base {
public:
    explicit _vx_LOG_type_base(unsigned code) : type_code(code) {}
    virtual ~_vx_LOG_type_base() {}
    virtual void print_type(FILE* f) const = 0;
    virtual void print_out(char* buffer) const = 0;
    virtual void get_and_set(const _vx_LOG_type_base& other) = 0;
    virtual _vx_LOG_type_base* clone() const = 0;
    unsigned get_type_code() const { return type_code; }

protected:
    unsigned type_code;
};

// The value of one type, whatever its code.
template <class T>
class _vx_LOG_value_holder : public _vx_LOG_type_base {
public:
    _vx_LOG_value_holder(unsigned code, const T& v) : _vx_LOG_type_base(code), value(v) {}
    const T& get() const { return value; }
    void set(const T& v) { value = v; }

protected:
    T value;
};

template <class T, unsigned N>
class _vx_LOG_datatype : public _vx_LOG_value_holder<T> {
public:
    explicit _vx_LOG_datatype(const T& v) : _vx_LOG_value_holder<T>(N, v) {}
    void print_type(FILE* f) const override { printf_attribute_value(f, this->value); }
    void print_out(char* buffer) const override { printf_out_attribute_value(buffer, this->value); }
    void get_and_set(const _vx_LOG_type_base& other) override
    {
        if (&other != this)
            this->value = static_cast<const _vx_LOG_datatype&>(other).value;
    }
    _vx_LOG_type_base* clone() const override { return new _vx_LOG_datatype(this->value); }
};

// The text of a number value (Bool to Float) written at out, as print_out
// writes it, with its NUL; returns the end of the text, or null (nothing
// written) for other values and for Float values that need printf's rule.
char* _vx_LOG_print_number(char* out, const _vx_LOG_type_base& value);

#endif
