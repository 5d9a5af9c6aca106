// A log entry: entry id, level, event time and typed named attributes checked
// against the entry's definition.
#ifndef VX_LOG_ENTRY_H
#define VX_LOG_ENTRY_H

#include "vx_hash.h"
#include "vx_log_definition.h"
#include "vx_log_types.h"
#include "vx_log_util.h"
#include "vx_string.h"
#include "vx_time.h"

#include <cstdarg>

typedef vx_MISC_hash_tbl<vx_String, _vx_LOG_type_base*> _vx_LOG_attribute_tbl;
typedef vx_MISC_hash_tbl_walker<vx_String, _vx_LOG_type_base*> _vx_LOG_attribute_walker;

class _vx_LOG_log_entry_imp {
public:
    _vx_LOG_log_entry_imp();
    _vx_LOG_log_entry_imp(unsigned entry_id, unsigned log_level);
    _vx_LOG_log_entry_imp(const _vx_LOG_log_entry_imp& other);
    _vx_LOG_log_entry_imp& operator=(const _vx_LOG_log_entry_imp& other);
    ~_vx_LOG_log_entry_imp();

    unsigned get_entry_id() const { return entry_id_; }
    unsigned get_log_level() const { return log_level_; }
    unsigned get_property_mask() const { return property_mask_; }
    const char* get_log_version_text() const { return version_.get_string(); }
    void set_entry_id(unsigned id);
    void set_log_level(unsigned level);
    void set_timestamp(const vx_Time& time, bool gmt);
    vx_Time get_timestamp(bool gmt) const;
    const vx_Time& _event_time() const { return event_time_; }

    static void set_log_major_version(unsigned v);
    static void set_log_minor_version(unsigned v);
    static void set_log_version(unsigned major, unsigned minor);
    static unsigned get_log_major_version();
    static unsigned get_log_minor_version();
    static void get_log_version(unsigned& major, unsigned& minor);
    static void set_operation_mode(unsigned mode) { global_operation_mode_ = mode; }

    void set_computer_info(const char* info);
    const char* get_computer_info() const;
    void set_product_code(unsigned v);
    unsigned get_product_code() const;
    void set_product_platform_code(unsigned v);
    unsigned get_product_platform_code() const;
    void set_product_language_code(unsigned v);
    unsigned get_product_language_code() const;
    void set_product_version(const char* v);
    const char* get_product_version() const;
    void set_component_code(unsigned v);
    unsigned get_component_code() const;
    void set_severity_code(unsigned v);
    unsigned get_severity_code() const;
    void set_reason_code(int v);
    int get_reason_code() const;
    void set_reason_code_source(unsigned v);
    unsigned get_reason_code_source() const;

    void clear_attribs(bool all = true);
    void _clear(bool all);
    void _clear_attribute_list();
    void _copy(const _vx_LOG_log_entry_imp& other);

    // Attributes.
    void add_attrib_bool(const char* name, bool v);
    void add_attrib_1u(const char* name, unsigned char v);
    void add_attrib_1(const char* name, char v);
    void add_attrib_2u(const char* name, unsigned short v);
    void add_attrib_2(const char* name, short v);
    void add_attrib_4u(const char* name, unsigned v);
    void add_attrib_4(const char* name, int v);
    void add_attrib_float8(const char* name, double v);
    void add_attrib_str(const char* name, const char* value, bool escape);
    void add_attrib_mbstr(const char* name, const char* value, bool escape);
    void add_attrib_time(const char* name, const vx_Time& t);

    bool get_attrib_bool(const char* name, bool& v) const;
    bool get_attrib_1u(const char* name, unsigned char& v) const;
    bool get_attrib_1(const char* name, char& v) const;
    bool get_attrib_2u(const char* name, unsigned short& v) const;
    bool get_attrib_2(const char* name, short& v) const;
    bool get_attrib_4u(const char* name, unsigned& v) const;
    bool get_attrib_4(const char* name, int& v) const;
    bool get_attrib_float8(const char* name, double& v) const;
    bool get_attrib_str(const char* name, const char*& v) const;
    bool get_attrib_mbstr(const char* name, const char*& v) const;
    bool get_attrib_time(const char* name, vx_Time& v) const;

    bool get_attrib_bool(const char* name) const;
    unsigned char get_attrib_1u(const char* name) const;
    char get_attrib_1(const char* name) const;
    unsigned short get_attrib_2u(const char* name) const;
    short get_attrib_2(const char* name) const;
    unsigned get_attrib_4u(const char* name) const;
    int get_attrib_4(const char* name) const;
    double get_attrib_float8(const char* name) const;
    const char* get_attrib_str(const char* name) const;
    const char* get_attrib_mbstr(const char* name) const;
    vx_Time get_attrib_time(const char* name) const;
    int get_attrib_as_4(const char* name) const;

    bool remove_attrib(const char* name);
    signed char check_attribute(const char* name, vx_AttributeType& type) const;
    void add_attributes(va_list args);
    static bool add_product_specific_attribute_definition(unsigned entry_id, const char* name,
                                                          vx_AttributeType type);
    static bool ConvertToUTF8(const char* src, char* dst, unsigned& length, const char* code_page);
    static bool ConvertFromUTF8(const char* src, char* dst, unsigned& length, const char* code_page);

    void _check_attribute(const char* name, vx_AttributeType type) const;
    void _add_attribute(const char* name, _vx_LOG_type_base* holder);
    _vx_LOG_type_base* _get_attribute_internal(const char* name, vx_AttributeType& type) const;
    _vx_LOG_type_base* _get_attribute(const char* name, vx_AttributeType type) const;
    void truncate_string(const char* name, const char* value, unsigned limit, char* buffer, int size) const;
    void truncate_mbstring(const char* name, const char* value, unsigned limit, char* buffer, int size) const;
    static void filter_string(const char* src, char* dst, int size, bool escape);

    const _vx_LOG_attribute_tbl& get_attribute_table() const { return attributes_; }
    const _vx_LOG_log_definition* get_definition() const { return definition_.get(); }

    // Readable message.
    char* get_readable_message(char* buffer, long size, bool use_default, unsigned selector) const;
    const char* get_readable_message(bool use_default, unsigned selector) const;

private:
    const char* _id_text() const;
    void _make_members();
    void _destroy_holders();
    template <class T, unsigned N>
    void _add_scalar(const char* name, const T& v);
    template <class T, unsigned N>
    bool _get_scalar(const char* name, T& v) const;
    [[noreturn]] void _throw_not_found(const char* name) const;
    _vx_LOG_type_base* _lookup_declared(const char* name, vx_AttributeType& type) const;

    unsigned entry_id_;
    unsigned log_level_;
    unsigned property_mask_;
    vx_String version_;
    int cached_dst_;
    int cached_tz_;
    vx_Time event_time_;
    _vx_LOG_attribute_tbl attributes_;
    _vx_LOG_log_definition_tbl* table_;
    _vx_LOG_definition_ref definition_;
    mutable _vx_LOG_ustring cached_message_;
    mutable unsigned char changed_;
    mutable unsigned char cached_flag_;
    mutable unsigned cached_param_;
    mutable char id_text_[12];

    static unsigned log_major_version_;
    static unsigned log_minor_version_;
    static unsigned global_operation_mode_;
};

class vx_LOG_LogEntry {
public:
    vx_LOG_LogEntry();
    vx_LOG_LogEntry(unsigned entry_id, unsigned log_level);
    vx_LOG_LogEntry(const vx_LOG_LogEntry& other);
    vx_LOG_LogEntry& operator=(const vx_LOG_LogEntry& other);
    ~vx_LOG_LogEntry();

    static void SetOperationMode(unsigned mode);
    unsigned GetEntryID() const;
    void SetEntryID(unsigned id);
    unsigned GetLogLevel() const;
    void SetLogLevel(unsigned level);
    unsigned GetPropertyMask() const;
    unsigned GetLogMajorVersion() const;
    unsigned GetLogMinorVersion() const;
    void GetLogVersion(unsigned& major, unsigned& minor) const;
    void GetEventLocalDate(unsigned short& year, unsigned short& month, unsigned short& day) const;
    void GetEventLocalTime(unsigned short& hour, unsigned short& minute, unsigned short& second) const;
    void SetEntry(unsigned entry_id, unsigned log_level, ...);
    void ClearAttribs();

    void AddAttribBool(const char* name, bool v);
    void AddAttrib1u(const char* name, unsigned char v);
    void AddAttrib1(const char* name, char v);
    void AddAttrib2u(const char* name, unsigned short v);
    void AddAttrib2(const char* name, short v);
    void AddAttrib4u(const char* name, unsigned v);
    void AddAttrib4(const char* name, int v);
    void AddAttribFloat8(const char* name, double v);
    void AddAttribStr(const char* name, const char* v);
    void AddAttribMBStr(const char* name, const char* v);
    void AddAttribTime(const char* name, const vx_Time& v);

    bool GetAttribBool(const char* name) const;
    unsigned char GetAttrib1u(const char* name) const;
    char GetAttrib1(const char* name) const;
    unsigned short GetAttrib2u(const char* name) const;
    short GetAttrib2(const char* name) const;
    unsigned GetAttrib4u(const char* name) const;
    int GetAttrib4(const char* name) const;
    double GetAttribFloat8(const char* name) const;
    const char* GetAttribStr(const char* name) const;
    const char* GetAttribMBStr(const char* name) const;
    vx_Time GetAttribTime(const char* name) const;

    bool GetAttribBool(const char* name, bool& v) const;
    bool GetAttrib1u(const char* name, unsigned char& v) const;
    bool GetAttrib1(const char* name, char& v) const;
    bool GetAttrib2u(const char* name, unsigned short& v) const;
    bool GetAttrib2(const char* name, short& v) const;
    bool GetAttrib4u(const char* name, unsigned& v) const;
    bool GetAttrib4(const char* name, int& v) const;
    bool GetAttribFloat8(const char* name, double& v) const;
    bool GetAttribStr(const char* name, const char*& v) const;
    bool GetAttribMBStr(const char* name, const char*& v) const;
    bool GetAttribTime(const char* name, vx_Time& v) const;

    bool RemoveAttrib(const char* name);
    signed char CheckAttribute(const char* name, vx_AttributeType& type) const;
    static bool AddAttributeDefinition(unsigned entry_id, const char* name, vx_AttributeType type);
    static bool ConvertToUTF8(const char* src, char* dst, unsigned& length, const char* code_page);
    static bool ConvertFromUTF8(const char* src, char* dst, unsigned& length, const char* code_page);

    const char* GetReadableMessage(bool use_default, unsigned selector) const;
    operator const char*() const { return GetReadableMessage(false, 0); }

    _vx_LOG_log_entry_imp* _imp() const { return imp_; }

private:
    _vx_LOG_log_entry_imp* imp_;
};

#endif
