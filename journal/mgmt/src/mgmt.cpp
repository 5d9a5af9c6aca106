#include "vx_directory.h"
#include "vx_exception.h"
#include "vx_log_config.h"
#include "vx_log_counter.h"
#include "vx_log_devmgr.h"
#include "vx_log_mgmt.h"
#include "vx_log_reader.h"
#include "vx_log_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const char* const SRC = "logmgmt";

namespace {

// The writers' lock of the configured level, held around one removal or
// truncation and its counter update.
class removal_lock {
public:
    removal_lock(const char* directory, const char* prefix, _vx_LOG_EntryCounter& counter) : counter_(counter)
    {
        level_ = vx_LOG_LogConfig::GetSynchronizationLevel();
        if (level_ == vx_SYNC_NONE) {
            if (vx_LOG_LogConfig::IsEnableCountConfig() && counter_.GetFilePointer())
                locked_file_ = vx_LOG_CFileLock::lockfile(counter_.GetFilePointer()) == 1;
            return;
        }
        if (level_ == vx_SYNC_IN_PROCESS)
            return;
        char full[1025];
        get_fullpath(directory, full);
        char name[256];
        get_plockname(full, level_ == vx_SYNC_FILE_LOCK ? "" : prefix, name);
        LogDebugMessage(2, "%s:%d directory %s full %s lock %s\n", SRC, __LINE__, directory, full, name);
        if (level_ == vx_SYNC_FILE_LOCK_AND_MUTEX)
            sync_.reset(new _sync_object(name, 3));
        else
            sync_.reset(new _sync_object(name));
        sync_->lock();
    }
    ~removal_lock()
    {
        if (locked_file_)
            vx_LOG_CFileLock::unlockfile(counter_.GetFilePointer());
        if (sync_)
            sync_->unlock();
    }

private:
    _vx_LOG_EntryCounter& counter_;
    vx_SynchronizationLevelType level_;
    bool locked_file_ = false;
    std::unique_ptr<_sync_object> sync_;
};

void check_args(const char* directory, const char* prefix, int line)
{
    if (!directory || !prefix) {
        LogDebugMessage(1, "%s:%d invalid argument\n", SRC, line);
        throw VXX_logging_illegal_argument("invalid argument", 0);
    }
}

void open_listing(vx_UTIL_directory& dir, const char* directory, bool reverse, int line)
{
    int rc = reverse ? dir.reverse_open(directory) : dir.open(directory);
    if (rc != 0) {
        LogDebugMessage(1, "%s:%d can't open directory %s\n", SRC, line, directory);
        throw VXX_logging_directory_operation_failed("can't open directory", 0);
    }
}

void open_counter(_vx_LOG_EntryCounter& c, const char* directory, const char* prefix)
{
    if (!vx_LOG_LogConfig::IsEnableCountConfig())
        return;
    try {
        c.OpenEntryCounterFile(directory, prefix);
    } catch (const vx_EXCEPTION_base&) {
    }
}

std::string path_of(const char* directory, const std::string& name)
{
    std::string d(directory);
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d + "/" + name;
}

bool remove_one(const char* directory, const char* prefix, const std::string& name, unsigned short y,
                unsigned short m, unsigned short d, unsigned short i, _vx_LOG_EntryCounter& counter)
{
    std::string path = path_of(directory, name);
    removal_lock lock(directory, prefix, counter);
    if (unlink(path.c_str()) != 0)
        return false;
    counter.DeleteEntryElement(y, m, d, i);
    return true;
}

bool file_date(unsigned short y, unsigned short m, unsigned short d, vx_Time& out)
{
    try {
        out = vx_Time(static_cast<short>(y), static_cast<short>(m), static_cast<short>(d), 0, 0, 0, 0, false);
        return true;
    } catch (const VXX_illegal_argument&) {
        return false;
    }
}

}  // namespace

unsigned _vx_LOG_text_log_util_imp::delete_logs_by_age(const char* directory, const char* prefix, unsigned days)
{
    check_args(directory, prefix, __LINE__);
    if (days > 65535)
        days = 65535;
    vx_UTIL_directory dir;
    open_listing(dir, directory, false, __LINE__);
    vx_Time now;
    now.get_current_time();
    _vx_LOG_EntryCounter counter;
    open_counter(counter, directory, prefix);
    unsigned removed = 0;
    for (vx_String n = dir.read(); !n.is_empty(); n = dir.read()) {
        unsigned short y, m, d, i;
        if (!is_a_valid_text_log(n.get_string(), prefix, &y, &m, &d, &i))
            continue;
        vx_Time day;
        if (!file_date(y, m, d, day))
            continue;
        int gap = now.get_day_gap(day);
        if (gap < 0)
            continue;  // dated in the future: kept
        if (static_cast<unsigned>(gap) < days)
            continue;
        if (remove_one(directory, prefix, n.get_string(), y, m, d, i, counter))
            ++removed;
    }
    counter.CloseEntryCounterFile();
    return removed;
}

long _vx_LOG_text_log_util_imp::GetFileSize(const char* path)
{
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    long size = -1;
    if (fseeko(f, 0, SEEK_END) == 0)
        size = static_cast<long>(ftello(f));
    fclose(f);
    return size;
}

int _vx_LOG_text_log_util_imp::TruncLogFile(const char* path, unsigned keep, vx_DeviceType type, int* kept)
{
    FILE* f = path ? fopen(path, "rb+") : nullptr;
    if (!f)
        return -1;
    if (fseeko(f, 0, SEEK_END) != 0) {
        fclose(f);
        return -1;
    }
    long long size = static_cast<long long>(ftello(f));
    if (size < static_cast<long long>(keep) || fseeko(f, static_cast<off_t>(size - keep), SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    std::string rest;
    {
        std::vector<char> buf(65536);
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
            rest.append(buf.data(), n);
    }
    // Drop the line cut by the boundary (or the first whole line).
    size_t pos = rest.find('\n');
    pos = pos == std::string::npos ? rest.size() : pos + 1;
    if (type == vx_DEVICE_TEXT) {
        for (;;) {
            if (pos >= rest.size())
                break;
            size_t end = rest.find('\n', pos);
            std::string line = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
            pos = end == std::string::npos ? rest.size() : end + 1;
            if (line == "=\n" || line == "=\r\n" || line == "=\r")
                break;
        }
    }
    std::string kept_text = rest.substr(pos < rest.size() ? pos : rest.size());
    int count = 0;
    size_t p = 0;
    while (p < kept_text.size()) {
        size_t end = kept_text.find('\n', p);
        std::string line = kept_text.substr(p, end == std::string::npos ? std::string::npos : end - p + 1);
        p = end == std::string::npos ? kept_text.size() : end + 1;
        if (type == vx_DEVICE_TEXT) {
            if (line == "=\n" || line == "=\r\n" || line == "=\r")
                ++count;
        } else if (type == vx_DEVICE_READABLE_TEXT || type == vx_DEVICE_CSV) {
            if ((!line.empty() && line.back() == '\n') || (!line.empty() && line.back() == '\r'))
                ++count;
        }
    }
    bool ok = fseeko(f, 0, SEEK_SET) == 0 && fwrite(kept_text.data(), 1, kept_text.size(), f) == kept_text.size() &&
              fflush(f) == 0;
    fclose(f);
    if (kept)
        *kept = count;
    if (!ok || truncate(path, static_cast<off_t>(kept_text.size())) != 0) {
        if (kept)
            *kept = -1;
    }
    return 0;
}

static unsigned delete_by_size(const char* directory, const char* prefix, long max_kb, bool truncate_crossing,
                               vx_DeviceType type)
{
    check_args(directory, prefix, __LINE__);
    vx_UTIL_directory dir;
    open_listing(dir, directory, true, __LINE__);
    long long limit = static_cast<long long>(max_kb) * 1024;
    long long total = 0;
    bool over = false;
    _vx_LOG_EntryCounter counter;
    open_counter(counter, directory, prefix);
    unsigned removed = 0;
    for (vx_String n = dir.reverse_read(); !n.is_empty(); n = dir.reverse_read()) {
        unsigned short y, m, d, i;
        if (!is_a_valid_text_log(n.get_string(), prefix, &y, &m, &d, &i))
            continue;
        std::string path = path_of(directory, n.get_string());
        if (!over) {
            long size = _vx_LOG_text_log_util_imp::GetFileSize(path.c_str());
            if (size < 0)
                continue;
            total += size;
            if (total <= limit)
                continue;
            over = true;
            if (truncate_crossing) {
                long long keep = size - (total - limit);
                removal_lock lock(directory, prefix, counter);
                long now_size = _vx_LOG_text_log_util_imp::GetFileSize(path.c_str());
                if (keep < now_size) {
                    int kept = -1;
                    _vx_LOG_text_log_util_imp::TruncLogFile(path.c_str(), static_cast<unsigned>(keep < 0 ? 0 : keep),
                                                            type, &kept);
                    if (kept > 0)
                        counter.UpdateEntryCount(y, m, d, i, kept);
                    else if (kept == 0)
                        counter.DeleteEntryElement(y, m, d, i);
                }
                ++removed;
                continue;
            }
        }
        if (remove_one(directory, prefix, n.get_string(), y, m, d, i, counter))
            ++removed;
        else
            LogDebugMessage(1, "%s:%d Delete %s failed!\n", SRC, __LINE__, path.c_str());
    }
    counter.CloseEntryCounterFile();
    return removed;
}

unsigned _vx_LOG_text_log_util_imp::delete_logs_by_size(const char* directory, const char* prefix, long max_kb)
{
    return delete_by_size(directory, prefix, max_kb, false, vx_DEVICE_TEXT);
}

unsigned _vx_LOG_text_log_util_imp::delete_logs_by_size(const char* directory, const char* prefix, long max_kb,
                                                        vx_DeviceType type)
{
    return delete_by_size(directory, prefix, max_kb, true, type);
}

unsigned _vx_LOG_text_log_util_imp::GetLogFilesSize(const char* directory, const char* prefix)
{
    check_args(directory, prefix, __LINE__);
    vx_UTIL_directory dir;
    open_listing(dir, directory, false, __LINE__);
    unsigned total = 0;
    for (vx_String n = dir.read(); !n.is_empty(); n = dir.read()) {
        if (!is_a_valid_text_log(n.get_string(), prefix, nullptr, nullptr, nullptr, nullptr))
            continue;
        long size = GetFileSize(path_of(directory, n.get_string()).c_str());
        if (size > 0)
            total += static_cast<unsigned>(size);
    }
    return (total + 512) / 1024;
}

// Entries of one file (path) or of a log window, read with the cursor of the type.
static int count_by_reading(vx_DeviceType type, const char* path, const char* directory, const char* prefix,
                            const vx_Time* from, const vx_Time* to)
{
    int count = 0;
    try {
        if (type == vx_DEVICE_TEXT) {
            std::unique_ptr<vx_LOG_TextLogCursor> c(path ? new vx_LOG_TextLogCursor(path, false)
                                                         : new vx_LOG_TextLogCursor(directory, prefix, *from, *to, false));
            vx_LOG_LogEntry e;
            while (c->Next(e))
                ++count;
        } else if (type == vx_DEVICE_READABLE_TEXT) {
            std::unique_ptr<vx_LOG_ReadableTextLogCursor> c(
                path ? new vx_LOG_ReadableTextLogCursor(path) : new vx_LOG_ReadableTextLogCursor(directory, prefix, *from, *to));
            char buf[2048];
            while (c->Next(buf, sizeof buf))
                ++count;
        } else if (type == vx_DEVICE_CSV) {
            std::unique_ptr<vx_LOG_CSVTextLogCursor> c(
                path ? new vx_LOG_CSVTextLogCursor(path, false, '\t')
                     : new vx_LOG_CSVTextLogCursor(directory, prefix, *from, *to, false, '\t'));
            vx_LOG_CSVLine l;
            while (c->Next(l))
                ++count;
        }
    } catch (const vx_EXCEPTION_base&) {
    }
    return count;
}

int _vx_LOG_EntryCounter::GetTotalCount(int type, const vx_Time& from, const vx_Time& to)
{
    if (!opened_ || !file_)
        return -1;
    auto key = [](int y, int m, int d) { return static_cast<long long>(y) * 10000 + m * 100 + d; };
    long long lo = key(from.get_year(), from.get_month(), from.get_day());
    long long hi = key(to.get_year(), to.get_month(), to.get_day());
    struct counted { int y, m, d, i; };
    std::vector<counted> seen;
    int total = 0;
    std::vector<_vx_LOG_EntryCounterElement> records;
    if (fseek(file_, 0, SEEK_SET) == 0) {
        _vx_LOG_EntryCounterElement e;
        while (_vx_LOG_read_counter_element(file_, e) && e.size == record_size)
            records.push_back(e);
    }
    for (const auto& e : records) {
        if (e.year == 0 || e.month == 0 || e.day == 0 || e.index == 0)
            continue;
        // Values from the file make a file name only when they fit its fields.
        if (e.year > 9999 || e.month > 12 || e.day > 31 || e.index > 9999 || e.year < 0 || e.month < 0 ||
            e.day < 0 || e.index < 0)
            continue;
        long long k = key(e.year, e.month, e.day);
        if (k < lo || k > hi)
            continue;
        char* name = make_text_log_filename(prefix_.get_string(), static_cast<unsigned short>(e.year),
                                            static_cast<unsigned short>(e.month), static_cast<unsigned short>(e.day),
                                            static_cast<unsigned short>(e.index), directory_.get_string());
        struct stat st;
        bool exists = stat(name, &st) == 0;
        delete[] name;
        if (exists) {
            total += e.count;
            seen.push_back({e.year, e.month, e.day, e.index});
        } else {
            removal_lock lock(directory_.get_string(), prefix_.get_string(), *this);
            DeleteEntryElement(e.year, e.month, e.day, e.index);
        }
    }
    vx_UTIL_directory dir;
    if (dir.open(directory_.get_string()) != 0) {
        LogDebugMessage(1, "%s:%d Cannot open the directory %s!\n", SRC, __LINE__, directory_.get_string());
        return -1;
    }
    for (vx_String n = dir.read(); !n.is_empty(); n = dir.read()) {
        unsigned short y, m, d, i;
        if (!is_a_valid_text_log(n.get_string(), prefix_.get_string(), &y, &m, &d, &i))
            continue;
        long long k = key(y, m, d);
        if (k < lo || k > hi)
            continue;
        bool done = false;
        for (const auto& s : seen)
            if (s.y == y && s.m == m && s.d == d && s.i == i)
                done = true;
        if (done)
            continue;
        seen.push_back({y, m, d, i});
        std::string path = path_of(directory_.get_string(), n.get_string());
        int c = count_by_reading(static_cast<vx_DeviceType>(type), path.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (c > 0) {
            total += c;
            removal_lock lock(directory_.get_string(), prefix_.get_string(), *this);
            UpdateEntryCount(y, m, d, i, c);
        }
    }
    return total;
}

int _vx_LOG_text_log_util_imp::GetLogEntryCnt(const char* directory, const char* prefix, vx_DeviceType type,
                                               const vx_Time& from, const vx_Time& to, bool use_counter)
{
    if (!directory || !prefix) {
        LogDebugMessage(1, "%s:%d Error: Some parameters are NULL!\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument, some parameters are NULL", 0);
    }
    if (use_counter && vx_LOG_LogConfig::IsEnableCountConfig()) {
        _vx_LOG_EntryCounter counter;
        try {
            counter.OpenEntryCounterFile(directory, prefix);
            int n = counter.GetTotalCount(type, from, to);
            if (n > 0)
                return n;
        } catch (const vx_EXCEPTION_base&) {
        }
    }
    return count_by_reading(type, nullptr, directory, prefix, &from, &to);
}

char* _vx_LOG_text_log_util_imp::FormatCSVString(const char* text)
{
    const char* t = text ? text : "";
    std::string out;
    bool quote = strpbrk(t, "\n\r,\"") != nullptr;
    if (quote)
        out.push_back('"');
    for (const char* p = t; *p; ++p) {
        if (*p == '"')
            out.push_back('"');
        out.push_back(*p);
    }
    if (quote)
        out.push_back('"');
    char* r = static_cast<char*>(malloc(out.size() + 1));
    if (!r)
        throw VXX_memory_alloc(nullptr, 0);
    memcpy(r, out.c_str(), out.size() + 1);
    return r;
}

static std::string csv_value(const vx_LOG_LogEntry& e, const _vx_LOG_log_definition& def, const char* name)
{
    const _vx_LOG_attribute_entry* a = def.get_attr_info_by_name(name);
    char buf[512];
    if (!a) {
        unsigned short x, y, z;
        if (strcmp(name, "EVENT_LOCAL_DATE") == 0) {
            e.GetEventLocalDate(x, y, z);
            snprintf(buf, sizeof buf, "%d/%d/%d", y, z, x);
            return buf;
        }
        if (strcmp(name, "EVENT_LOCAL_TIME") == 0) {
            e.GetEventLocalTime(x, y, z);
            snprintf(buf, sizeof buf, "%d:%d:%d", x, y, z);
            return buf;
        }
        throw VXX_logging_invalid_attribute_name((std::string(name) + " is not a valid attribute\n").c_str(), 0);
    }
    unsigned t = a->get_type();
    if (t == 0 || t > 24)
        throw VXX_logging_entry_type_not_found("Type Unknown!\n", 0);
    buf[0] = '\0';
    if (t == TypeBool)
        return e.GetAttribBool(name) ? "true" : "false";
    if (t == TypeUInt1 || t == TypeUInt2 || t == TypeUInt4)
        snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(e._imp()->get_attrib_as_4(name)));
    else if (t == TypeSInt1 || t == TypeSInt2 || t == TypeSInt4)
        snprintf(buf, sizeof buf, "%d", e._imp()->get_attrib_as_4(name));
    else if (t == TypeFloat)
        snprintf(buf, sizeof buf, "%f", e.GetAttribFloat8(name));
    else if (is_string_attribute(t) && t != TypeGUID) {
        char* f = _vx_LOG_text_log_util_imp::FormatCSVString(e.GetAttribStr(name));
        std::string s(f);
        free(f);
        return s;
    } else if (is_unicode_string_attribute(t)) {
        char* f = _vx_LOG_text_log_util_imp::FormatCSVString(e.GetAttribMBStr(name));
        std::string s(f);
        free(f);
        return s;
    } else if (t == TypeDate) {
        e.GetAttribTime(name).print_date_out(buf, 64);
    } else if (t == TypeTime) {
        e.GetAttribTime(name).print_time_out(buf, 64);
    } else if (t == TypeTimestamp) {
        e.GetAttribTime(name).print_out(buf, 64);
    }
    return buf;
}

unsigned _vx_LOG_text_log_util_imp::ExportTextFileWithCSV(const char* source, const char* prefix, unsigned entry_id,
                                                          const char* output_path, char delimiter,
                                                          const char** columns, unsigned column_count)
{
    if (!source) {
        LogDebugMessage(1, "%s:%d invalid argument\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument:directory_path\n", 0);
    }
    if (!output_path) {
        LogDebugMessage(1, "%s:%d invalid argument\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument:filename\n", 0);
    }
    if (delimiter == '\0')
        delimiter = ',';
    std::unique_ptr<vx_LOG_TextLogCursor> cursor(prefix ? new vx_LOG_TextLogCursor(source, prefix, 10000, false)
                                                        : new vx_LOG_TextLogCursor(source, false));
    vx_LOG_LogEntry e;
    if (entry_id == 0) {
        cursor->Reset();
        if (cursor->Next(e))
            entry_id = e.GetEntryID();
    }
    _vx_LOG_definition_ref def = vx_LOG_LogConfig::GetDefinitionTable().find_entry(entry_id);
    if (!def) {
        LogDebugMessage(1, "%s:%d no definition for %u\n", SRC, __LINE__, entry_id);
        throw VXX_logging_entry_type_not_found("can't get the definition table\n", 0);
    }
    std::vector<std::string> cols;
    if (!columns || column_count == 0) {
        for (unsigned i = 0; i < def->get_attr_count(); ++i) {
            const char* n;
            vx_AttributeType t;
            const char* r;
            def->get_attr_info_by_index(i, n, t, r);
            cols.push_back(n);
        }
        for (unsigned i = 0; i < _vx_LOG_log_definition::get_global_attr_count(); ++i) {
            const char* n;
            vx_AttributeType t;
            _vx_LOG_log_definition::get_global_attr_info_by_index(i, n, t);
            cols.push_back(n);
        }
        cols.push_back("EVENT_LOCAL_DATE");
        cols.push_back("EVENT_LOCAL_TIME");
    } else {
        for (unsigned i = 0; i < column_count; ++i) {
            if (!columns[i] || !*columns[i])
                break;
            cols.push_back(columns[i]);
        }
    }
    FILE* out = fopen(output_path, "w");
    if (!out) {
        LogDebugMessage(1, "%s:%d can't create %s\n", SRC, __LINE__, output_path);
        throw VXX_logging_file_operation_failed("can't create file\n", 0);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(out, fclose);
    std::string header;
    for (size_t i = 0; i < cols.size(); ++i) {
        if (i)
            header += delimiter;
        header += cols[i];
    }
    fprintf(out, "%s\n", header.c_str());
    cursor->Reset();
    while (cursor->Next(e)) {
        if (e.GetEntryID() != entry_id)
            continue;
        std::string row;
        for (size_t i = 0; i < cols.size(); ++i) {
            if (i)
                row += delimiter;
            row += csv_value(e, *def, cols[i].c_str());
        }
        fprintf(out, "%s\n", row.c_str());
    }
    return 0;
}

unsigned vx_LOG_TextLogUtil::DeleteLogsByAge(const char* d, const char* p, unsigned days)
{
    return _vx_LOG_text_log_util_imp::delete_logs_by_age(d, p, days);
}

unsigned vx_LOG_TextLogUtil::DeleteLogsBySize(const char* d, const char* p, long kb)
{
    return _vx_LOG_text_log_util_imp::delete_logs_by_size(d, p, kb);
}

unsigned vx_LOG_TextLogUtil::DeleteLogsBySize(const char* d, const char* p, long kb, vx_DeviceType t)
{
    return _vx_LOG_text_log_util_imp::delete_logs_by_size(d, p, kb, t);
}

unsigned vx_LOG_TextLogUtil::GetLogFilesSize(const char* d, const char* p)
{
    return _vx_LOG_text_log_util_imp::GetLogFilesSize(d, p);
}

int vx_LOG_TextLogUtil::GetLogEntryCnt(const char* d, const char* p, vx_DeviceType t, const vx_Time& from,
                                       const vx_Time& to, bool use_counter)
{
    return _vx_LOG_text_log_util_imp::GetLogEntryCnt(d, p, t, from, to, use_counter);
}

int vx_LOG_TextLogUtil::GetLogEntryCnt(const char* d, const char* p, vx_DeviceType t, bool use_counter)
{
    // The whole range a time value holds.
    vx_Time from(1970, 1, 2, 0, 0, 0, 0, false), to(vx_Time::max_year, 12, 31, 0, 0, 0, 0, false);
    return _vx_LOG_text_log_util_imp::GetLogEntryCnt(d, p, t, from, to, use_counter);
}

unsigned vx_LOG_TextLogUtil::ExportTextFileWithCSV(const char* s, const char* p, unsigned id, const char* out,
                                                   char delim, const char** cols, unsigned n)
{
    return _vx_LOG_text_log_util_imp::ExportTextFileWithCSV(s, p, id, out, delim, cols, n);
}
