#include "vx_clib.h"
#include "vx_exception.h"
#include "vx_log_config.h"
#include "vx_log_reader.h"
#include "vx_log_util.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

static const char* const SRC = "cursor";

template <class T, class... A>
static T* make_imp(A&&... args)
{
    try {
        return new T(std::forward<A>(args)...);
    } catch (const std::bad_alloc&) {
        throw VXX_memory_alloc(nullptr, 0);
    }
}

// ======== text cursor ========

class _vx_LOG_text_log_cursor_imp : public _vx_LOG_text_log_cursor_imp_base {
public:
    _vx_LOG_text_log_cursor_imp() : table_(vx_LOG_LogConfig::GetDefinitionTable()), failed_(false) {}
    ~_vx_LOG_text_log_cursor_imp() override {}

    bool next(vx_LOG_LogEntry& out)
    {
        if (!next_prepare())
            return false;
        if (!retrieve_qualified_entry())
            return false;
        out = *current_;
        return true;
    }
    bool current(vx_LOG_LogEntry& out) const
    {
        if (!current_)
            return false;
        out = *current_;
        return true;
    }
    void reset()
    {
        current_.reset();
        building_.reset();
        reset_base("_vx_LOG_text_log_cursor_imp::reset : can't reset this file",
                   "_vx_LOG_text_log_cursor_imp::_vx_LOG_text_log_cursor_imp : can't open this directory");
    }

    _vx_LOG_entry_filter filter;

protected:
    void on_reset() override { definition_.reset(); }

    read_result read_one_entry() override
    {
        failed_ = false;
        started_ = false;
        if (reverse_)
            return _read_reverse();
        while (_read_line()) {
            read_result r;
            if (_handle_line(line_.data(), r))
                return r;
        }
        return end_of_file;
    }

    bool qualifies() override
    {
        if (!started_ || failed_ || !building_)
            return false;
        if (!filter.check_entry(*building_))
            return false;
        current_ = std::move(building_);
        return true;
    }

private:
    // True when the line ends the record.
    bool _handle_line(char* line, read_result& r)
    {
        if (!*line || !strchr(line, '='))
            return false;
        const char* p = line;
        std::string name = _token(p);
        if (name.empty()) {
            r = record_complete;
            return true;
        }
        if (failed_)
            return false;
        _interpret(name, line, p);
        return false;
    }

    static std::string _token(const char*& p)
    {
        while (*p && strchr("\r\n=", *p))
            ++p;
        const char* s = p;
        while (*p && !strchr("\r\n=", *p))
            ++p;
        return std::string(s, static_cast<size_t>(p - s));
    }

    static std::string _rest_of_line(const char* line, const std::string& name)
    {
        const char* eq = strchr(line, '=');
        (void)name;
        if (!eq)
            return "";
        const char* s = eq + 1;
        size_t n = strcspn(s, "\r\n");
        return std::string(s, n);
    }

    void _interpret(const std::string& name, const char* line, const char* after_name)
    {
        if (name == "ENTRY_ID") {
            std::string v = _token(after_name);
            if (v.empty()) {
                failed_ = true;
                return;
            }
            unsigned id = VX_strto4u(v.c_str());
            definition_ = table_.find_entry(id);
            if (!definition_) {
                failed_ = true;
                return;
            }
            building_.reset(new vx_LOG_LogEntry());
            building_->SetEntryID(id);
            started_ = true;
            return;
        }
        if (!building_ || !started_) {
            failed_ = true;
            return;
        }
        if (name == "LOG_LEVEL" || name == "EVENT_LOCAL_DATE" || name == "EVENT_LOCAL_TIME" ||
            name == "LOG_MAJOR_VERSION" || name == "LOG_MINOR_VERSION") {
            std::string v = _token(after_name);
            if (v.empty()) {
                failed_ = true;
                return;
            }
            _vx_LOG_log_entry_imp* imp = building_->_imp();
            if (name == "LOG_LEVEL") {
                unsigned level = VX_strto4u(v.c_str());
                if (level > 9) {
                    failed_ = true;  // a damaged record, not a reason to stop reading
                    return;
                }
                building_->SetLogLevel(level);
            } else if (name == "EVENT_LOCAL_DATE") {
                vx_Time t = imp->_event_time();
                t.set_date_to_string_value(v.c_str());
                imp->set_timestamp(t, false);
            } else if (name == "EVENT_LOCAL_TIME") {
                vx_Time t = imp->_event_time();
                t.set_time_to_string_value(v.c_str());
                imp->set_timestamp(t, false);
            } else if (name == "LOG_MAJOR_VERSION") {
                _vx_LOG_log_entry_imp::set_log_major_version(static_cast<unsigned>(atoi(v.c_str())));
            } else {
                _vx_LOG_log_entry_imp::set_log_minor_version(static_cast<unsigned>(atoi(v.c_str())));
            }
            return;
        }
        if (!definition_) {
            failed_ = true;
            return;
        }
        const _vx_LOG_attribute_entry* a = definition_->get_attr_info_by_name(name.c_str());
        if (!a)
            return;
        std::string value = _rest_of_line(line, name);
        try {
            _insert_attribute(name.c_str(), a->get_type(), value.c_str());
        } catch (const VXX_logging_all&) {
            failed_ = true;  // a value the definition does not allow: skip the record
        } catch (const VXX_argument_all&) {
            failed_ = true;
        }
    }

    static vx_Time _string_to_time(const char* s)
    {
        size_t n = strlen(s);
        if (n < 16 || s[4] != '/' || s[7] != '/' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
            return vx_Time();
        unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
        int ms = 0;
        sscanf(s, "%04u/%02u/%02u %02u:%02u:%02u;%d", &y, &mo, &d, &h, &mi, &sec, &ms);
        try {
            // The text is GMT (a value prints itself so); stored times are local.
            vx_Time t(static_cast<short>(y), static_cast<short>(mo), static_cast<short>(d), static_cast<short>(h),
                      static_cast<short>(mi), static_cast<short>(sec), static_cast<short>(ms), true);
            t.GMT_to_local();
            return t;
        } catch (const VXX_illegal_argument&) {
            return vx_Time();
        }
    }

    void _insert_attribute(const char* name, unsigned type, const char* value)
    {
        _vx_LOG_log_entry_imp* imp = building_->_imp();
        if (is_string_attribute(type) && type != TypeGUID)
            imp->add_attrib_str(name, value, false);
        else if (is_unicode_string_attribute(type))
            imp->add_attrib_mbstr(name, value, false);
        else if (type == TypeUInt1)
            building_->AddAttrib1u(name, static_cast<unsigned char>(VX_strto4u(value)));
        else if (type == TypeUInt2)
            building_->AddAttrib2u(name, static_cast<unsigned short>(VX_strto4u(value)));
        else if (type == TypeUInt4)
            building_->AddAttrib4u(name, VX_strto4u(value));
        else if (type == TypeSInt1)
            building_->AddAttrib1(name, static_cast<char>(atol(value)));
        else if (type == TypeSInt2)
            building_->AddAttrib2(name, static_cast<short>(atol(value)));
        else if (type == TypeSInt4)
            building_->AddAttrib4(name, static_cast<int>(atol(value)));
        else if (type == TypeBool)
            building_->AddAttribBool(name, atol(value) != 0);
        else if (type == TypeFloat)
            building_->AddAttribFloat8(name, atof(value));
        else if (is_time_attribute(type))
            building_->AddAttribTime(name, _string_to_time(value));
        LogDebugMessage(2, "%s:%d attribute %s type %u value %s\n", SRC, __LINE__, name, type, value);
    }

    read_result _read_reverse()
    {
        if (!reverse_reader_)
            return end_of_file;
        for (;;) {
            std::unique_ptr<char[]> text(reverse_reader_->read_one_entry());
            if (!text)
                return end_of_file;
            char* cursor = text.get();
            int rc;
            while ((rc = _reverse_read_entry::getline(cursor, line_.data(), line_size - 1)) >= 0) {
                read_result r;
                if (_handle_line(line_.data(), r))
                    return r;
                if (rc == 1)
                    break;
            }
        }
    }

    _vx_LOG_log_definition_tbl& table_;
    _vx_LOG_definition_ref definition_;
    std::unique_ptr<vx_LOG_LogEntry> current_;
    std::unique_ptr<vx_LOG_LogEntry> building_;
    bool failed_;
    bool started_ = false;
};

vx_LOG_TextLogCursor::vx_LOG_TextLogCursor() : imp_(make_imp<_vx_LOG_text_log_cursor_imp>()) {}

vx_LOG_TextLogCursor::vx_LOG_TextLogCursor(const char* path, bool reverse) : vx_LOG_TextLogCursor()
{
    try {
        imp_->initialize(path, reverse);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_TextLogCursor::vx_LOG_TextLogCursor(const char* directory, const char* prefix, unsigned max_age, bool reverse)
    : vx_LOG_TextLogCursor()
{
    LogDebugMessage(1, "%s:%d text cursor %s %s %u\n", SRC, __LINE__, directory ? directory : "",
                    prefix ? prefix : "", max_age);
    try {
        imp_->initialize(directory, prefix, max_age, reverse);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_TextLogCursor::vx_LOG_TextLogCursor(const char* directory, const char* prefix, const vx_Time& from,
                                           const vx_Time& to, bool reverse)
    : vx_LOG_TextLogCursor()
{
    try {
        imp_->set_time(from, to);
        imp_->initialize(directory, prefix, 0xFFFFFFFFu, reverse);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_TextLogCursor::~vx_LOG_TextLogCursor() { delete imp_; }
void vx_LOG_TextLogCursor::Init(const char* d, const char* p, unsigned a, bool r) { imp_->initialize(d, p, a, r); }
void vx_LOG_TextLogCursor::Init(const char* path, bool r) { imp_->initialize(path, r); }
bool vx_LOG_TextLogCursor::Next(vx_LOG_LogEntry& e) { return imp_->next(e); }
bool vx_LOG_TextLogCursor::Current(vx_LOG_LogEntry& e) const { return imp_->current(e); }
void vx_LOG_TextLogCursor::Reset() { imp_->reset(); }

void vx_LOG_TextLogCursor::SetFilterParams(unsigned mask, unsigned level_high, unsigned level_low)
{
    imp_->filter.set_filter_log_level(level_low, level_high);
    imp_->filter.set_property_mask(mask);
}

void vx_LOG_TextLogCursor::ResetFilterParams() { imp_->filter.reset(); }
void vx_LOG_TextLogCursor::SetCallback(vx_LOG_EntryFilterCallback cb, void* c) { imp_->filter.set_callback(cb, c); }
void vx_LOG_TextLogCursor::RemoveCallback() { imp_->filter.set_callback(nullptr, nullptr); }
const char* vx_LOG_TextLogCursor::getBookmark() { return imp_->getCurrentInfo(); }

bool vx_LOG_TextLogCursor::setBookmark(const char* bookmark)
{
    if (!imp_->setCurrentInfo(bookmark))
        return false;
    return imp_->retrieve_qualified_entry();
}

// ======== readable-text cursor ========

// Reads one complete line; long lines are passed over whole. Shared with the
// CSV cursor. Returns end_of_file for an unfinished last line.
static _vx_LOG_text_log_cursor_imp_base::read_result read_complete_line(FILE* f, char* buf, int size,
                                                                        std::string& out)
{
    typedef _vx_LOG_text_log_cursor_imp_base B;
    for (;;) {
        if (!f || !fgets(buf, size, f))
            return B::end_of_file;
        size_t n = strlen(buf);
        if (n == 0)
            continue;
        bool ends = buf[n - 1] == '\n' || buf[n - 1] == '\r';
        if (n < static_cast<size_t>(size - 1) && !ends)
            return B::end_of_file;
        if (ends) {
            out.assign(buf, n);
            return B::record_complete;
        }
        // Longer than the buffer: skip to its end.
        for (;;) {
            if (!fgets(buf, size, f))
                return B::end_of_file;
            size_t m = strlen(buf);
            bool e = m > 0 && (buf[m - 1] == '\n' || buf[m - 1] == '\r');
            if (e)
                break;
            if (m < static_cast<size_t>(size - 1))
                return B::end_of_file;
        }
    }
}

class _vx_LOG_readable_text_log_cursor_imp : public _vx_LOG_text_log_cursor_imp_base {
public:
    bool next(char* buffer, unsigned size)
    {
        if (!next_prepare() || !retrieve_qualified_entry() || current_.empty())
            return false;
        copy_out(buffer, size);
        return true;
    }
    bool current(char* buffer, unsigned size) const
    {
        if (current_.empty())
            return false;
        copy_out(buffer, size);
        return true;
    }
    void reset()
    {
        current_.clear();
        reset_base("_vx_LOG_readable_text_log_cursor_imp::reset : can't reset this file",
                   "_vx_LOG_readable_text_log_cursor_imp::_vx_LOG_readable_text_log_cursor_imp : can't open this directory");
    }

protected:
    read_result read_one_entry() override
    {
        for (;;) {
            std::string line;
            read_result r = read_complete_line(file_, line_.data(), line_size, line);
            if (r != record_complete)
                return r;
            if (line.size() <= 1)
                continue;
            line.pop_back();
            // The writer put the escapes of the entry's text into the line;
            // the caller gets the text back.
            std::vector<char> text(line.size() + 1);
            _vx_LOG_log_entry_imp::filter_string(line.c_str(), text.data(), static_cast<int>(text.size()), false);
            pending_ = text.data();
            return record_complete;
        }
    }
    bool qualifies() override
    {
        current_ = pending_;
        return true;
    }

private:
    void copy_out(char* buffer, unsigned size) const
    {
        if (!buffer || size == 0)
            return;
        size_t n = current_.size() < size - 1 ? current_.size() : size - 1;
        memcpy(buffer, current_.data(), n);
        buffer[n] = '\0';
    }
    std::string pending_;
    std::string current_;
};

vx_LOG_ReadableTextLogCursor::vx_LOG_ReadableTextLogCursor() : imp_(make_imp<_vx_LOG_readable_text_log_cursor_imp>()) {}

vx_LOG_ReadableTextLogCursor::vx_LOG_ReadableTextLogCursor(const char* path) : vx_LOG_ReadableTextLogCursor()
{
    try {
        imp_->initialize(path, false);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_ReadableTextLogCursor::vx_LOG_ReadableTextLogCursor(const char* d, const char* p, unsigned a)
    : vx_LOG_ReadableTextLogCursor()
{
    try {
        imp_->initialize(d, p, a, false);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_ReadableTextLogCursor::vx_LOG_ReadableTextLogCursor(const char* d, const char* p, const vx_Time& from,
                                                           const vx_Time& to)
    : vx_LOG_ReadableTextLogCursor()
{
    try {
        imp_->set_time(from, to);
        imp_->initialize(d, p, 0xFFFFFFFFu, false);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_ReadableTextLogCursor::~vx_LOG_ReadableTextLogCursor() { delete imp_; }
void vx_LOG_ReadableTextLogCursor::Init(const char* d, const char* p, unsigned a) { imp_->initialize(d, p, a, false); }
void vx_LOG_ReadableTextLogCursor::Init(const char* path) { imp_->initialize(path, false); }
bool vx_LOG_ReadableTextLogCursor::Next(char* b, unsigned s) { return imp_->next(b, s); }
bool vx_LOG_ReadableTextLogCursor::Current(char* b, unsigned s) const { return imp_->current(b, s); }
void vx_LOG_ReadableTextLogCursor::Reset() { imp_->reset(); }
const char* vx_LOG_ReadableTextLogCursor::getBookmark() { return imp_->getCurrentInfo(); }

bool vx_LOG_ReadableTextLogCursor::setBookmark(const char* bookmark)
{
    if (!imp_->setCurrentInfo(bookmark))
        return false;
    return imp_->retrieve_qualified_entry();
}

// ======== CSV lines and cursor ========

class _vx_LOG_csv_line_imp {
public:
    static const unsigned max_values = 256;
    _vx_LOG_csv_line_imp() = default;
    _vx_LOG_csv_line_imp& operator=(const _vx_LOG_csv_line_imp& o)
    {
        if (this != &o)
            values = o.values;
        return *this;
    }
    void clear() { values.clear(); }
    std::vector<_vx_LOG_ustring> values;
};

vx_LOG_CSVLine::vx_LOG_CSVLine() : imp_(make_imp<_vx_LOG_csv_line_imp>()), view_(nullptr) {}
vx_LOG_CSVLine::~vx_LOG_CSVLine() { delete imp_; }
unsigned vx_LOG_CSVLine::GetValueCount() const { return static_cast<unsigned>(line()->values.size()); }

const char* vx_LOG_CSVLine::GetValue(unsigned index) const
{
    const _vx_LOG_csv_line_imp* l = line();
    if (index >= l->values.size() || index >= _vx_LOG_csv_line_imp::max_values)
        return "";
    return l->values[index].get_string();
}

class _vx_LOG_csv_text_log_cursor_imp : public _vx_LOG_text_log_cursor_imp_base {
public:
    bool next(vx_LOG_CSVLine& out)
    {
        LogDebugMessage(2, "%s:%d csv next\n", SRC, __LINE__);
        if (!next_prepare() || !retrieve_qualified_entry() || !current_)
            return false;
        *out._imp() = *current_;
        return true;
    }
    bool current(vx_LOG_CSVLine& out) const
    {
        if (!current_)
            return false;
        *out._imp() = *current_;
        return true;
    }
    void reset()
    {
        current_.reset();
        building_.reset();
        reset_base("_vx_LOG_csv_text_log_cursor_imp::reset : can't reset this file",
                   "_vx_LOG_csv_text_log_cursor_imp::_vx_LOG_csv_text_log_cursor_imp : can't open this directory");
    }
    bool is_separator(char c) const { return c == delimiter || c == '\r' || c == '\n'; }

    vx_LOG_CSVLineCallback callback = nullptr;
    void* context = nullptr;
    char delimiter = '\t';

    // Splits one logical line (its line end included) into values.
    static void split(const std::string& text, char delimiter, _vx_LOG_csv_line_imp& line)
    {
        line.clear();
        size_t start = 0;
        unsigned quotes = 0;
        for (size_t i = 0; i <= text.size(); ++i) {
            char c = i < text.size() ? text[i] : '\0';
            if (c == '\0')
                break;
            if (c == '"') {
                ++quotes;
                continue;
            }
            if (quotes % 2 == 1)
                continue;
            if (c == delimiter || c == '\r' || c == '\n') {
                std::string field = text.substr(start, i - start);
                if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
                    std::string u;
                    for (size_t k = 1; k + 1 < field.size(); ++k) {
                        if (field[k] == '"' && k + 2 < field.size())
                            ++k;
                        u += field[k];
                    }
                    field = u;
                }
                if (line.values.size() < _vx_LOG_csv_line_imp::max_values)
                    line.values.emplace_back(field.c_str());
                start = i + 1;
            }
        }
    }

protected:
    read_result read_one_entry() override
    {
        std::string text;
        for (;;) {
            std::string piece;
            read_result r = read_complete_line(file_, line_.data(), line_size, piece);
            if (r != record_complete)
                return end_of_file;
            if (text.empty() && piece.empty())
                continue;
            text += piece;
            // A line end inside quotes belongs to the field: read on.
            unsigned quotes = 0;
            for (char c : text)
                if (c == '"')
                    ++quotes;
            if (quotes % 2 == 0)
                break;
            if (text.size() > 1024 * 1024)
                return record_skipped;
        }
        building_.reset(new _vx_LOG_csv_line_imp());
        split(text, delimiter, *building_);
        return record_complete;
    }

    bool qualifies() override
    {
        current_.reset();
        if (callback) {
            vx_LOG_CSVLine view;
            view._set_view(building_.get());
            if (!callback(view, context))
                return false;
        }
        current_ = std::move(building_);
        return true;
    }

private:
    std::unique_ptr<_vx_LOG_csv_line_imp> current_;
    std::unique_ptr<_vx_LOG_csv_line_imp> building_;
};

vx_LOG_CSVTextLogCursor::vx_LOG_CSVTextLogCursor() : imp_(make_imp<_vx_LOG_csv_text_log_cursor_imp>()) {}

vx_LOG_CSVTextLogCursor::vx_LOG_CSVTextLogCursor(const char* path, bool, char delimiter) : vx_LOG_CSVTextLogCursor()
{
    imp_->delimiter = delimiter;
    try {
        imp_->initialize(path, false);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_CSVTextLogCursor::vx_LOG_CSVTextLogCursor(const char* d, const char* p, unsigned a, bool, char delimiter)
    : vx_LOG_CSVTextLogCursor()
{
    imp_->delimiter = delimiter;
    try {
        imp_->initialize(d, p, a, false);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_CSVTextLogCursor::vx_LOG_CSVTextLogCursor(const char* d, const char* p, const vx_Time& from, const vx_Time& to,
                                                 bool, char delimiter)
    : vx_LOG_CSVTextLogCursor()
{
    imp_->delimiter = delimiter;
    try {
        imp_->set_time(from, to);
        imp_->initialize(d, p, 0xFFFFFFFFu, false);
    } catch (...) {
        delete imp_;
        throw;
    }
}

vx_LOG_CSVTextLogCursor::~vx_LOG_CSVTextLogCursor() { delete imp_; }

void vx_LOG_CSVTextLogCursor::Init(const char* d, const char* p, unsigned a, bool, char delimiter)
{
    imp_->delimiter = delimiter;
    imp_->initialize(d, p, a, false);
}

void vx_LOG_CSVTextLogCursor::Init(const char* path, bool, char delimiter)
{
    imp_->delimiter = delimiter;
    imp_->initialize(path, false);
}

bool vx_LOG_CSVTextLogCursor::Next(vx_LOG_CSVLine& l) { return imp_->next(l); }
bool vx_LOG_CSVTextLogCursor::Current(vx_LOG_CSVLine& l) const { return imp_->current(l); }
void vx_LOG_CSVTextLogCursor::Reset() { imp_->reset(); }
void vx_LOG_CSVTextLogCursor::SetCallback(vx_LOG_CSVLineCallback cb, void* c) { imp_->callback = cb; imp_->context = c; }
void vx_LOG_CSVTextLogCursor::RemoveCallback() { imp_->callback = nullptr; imp_->context = nullptr; }
const char* vx_LOG_CSVTextLogCursor::getBookmark() { return imp_->getCurrentInfo(); }

bool vx_LOG_CSVTextLogCursor::setBookmark(const char* bookmark)
{
    if (!imp_->setCurrentInfo(bookmark))
        return false;
    return imp_->retrieve_qualified_entry();
}
