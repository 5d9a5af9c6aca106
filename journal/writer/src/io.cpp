#include "vx_clib.h"
#include "vx_exception.h"
#include "vx_log_devmgr.h"
#include "vx_log_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static const char* const SRC = "logio";

// ---- _sync_object ----

_sync_object::_sync_object() : named_(nullptr), level_(vx_SYNC_IN_PROCESS)
{
    pthread_mutex_init(&mutex_, nullptr);
}

_sync_object::_sync_object(const char* name) : named_(nullptr), level_(vx_SYNC_NAMED_MUTEX)
{
    pthread_mutex_init(&mutex_, nullptr);
    _make_named(name, 0, true);
}

_sync_object::_sync_object(const char* name, int type) : named_(nullptr), level_(vx_SYNC_FILE_LOCK_AND_MUTEX)
{
    pthread_mutex_init(&mutex_, nullptr);
    _make_named(name, type, false);
}

void _sync_object::_make_named(const char* name, int type, bool semaphore)
{
    const char* alloc_text = semaphore
        ? "_sync_object::_sync_object(const char*) failed to create process shared lock object!"
        : "_sync_object::_sync_object(const char*,int type) failed to create process shared lock object!";
    name_ = name ? name : "";
    named_ = semaphore ? new (std::nothrow) vx_LOG_CNamedMutex(name_.get_string(), static_cast<void*>(nullptr))
                       : new (std::nothrow) vx_LOG_CNamedMutex(name_.get_string(), type);
    if (!named_) {
        pthread_mutex_destroy(&mutex_);
        throw VXX_logging_log_device_misc(alloc_text, 0);
    }
    if (named_->Ok()) {
        LogDebugMessage(2, semaphore ? "%s:%d _sync_object::_sync_object(const char* name) ok \n"
                                     : "%s:%d _sync_object::_sync_object(const char* name,int type) ok \n",
                        SRC, __LINE__);
        return;
    }
    int e = named_->GetOpenErrno();
    delete named_;
    named_ = nullptr;
    pthread_mutex_destroy(&mutex_);
    unsigned key = static_cast<unsigned>(vx_LOG_CNamedMutex::my_hashcode(name_.get_string()));
    char msg[512];
    if (semaphore) {
        const char* detail = e == EACCES ? "Semaphore key exist but no access permissions!\n"
                             : e == ENOSPC
                                 ? "There is insufficient space for the  creation  of  the new named semaphore.\n"
                                 : "Other error use perror errno see more!\n";
        snprintf(msg, sizeof msg,
                 "_sync_object::_sync_object(const char*) failed to new vx_LOG_CNamedMutex(name)!\nSemaphore key = %x %s errno %d\n",
                 key, detail, e);
        LogDebugMessage(2, "%s:%d %s", SRC, __LINE__, msg);
        if (e == EACCES)
            throw VXX_semaphore_permission(msg, 0);
        if (e == ENOSPC)
            throw VXX_semaphore_full(msg, 0);
        throw VXX_semaphore_other_error(msg, 0);
    }
    const char* detail = e == EACCES ? "Lock file exist but no access permissions!\n"
                         : e == ENOSPC ? "There is insufficient space for the  creation  of  the new lock file.\n"
                                       : "Other error use perror errno see more!\n";
    snprintf(msg, sizeof msg,
             "_sync_object::_sync_object(const char*,int type) failed to new vx_LOG_CNamedMutex(name)!\nLock file = %x %s errno %d\n",
             key, detail, e);
    LogDebugMessage(2, "%s:%d %s", SRC, __LINE__, msg);
    if (e == EACCES)
        throw VXX_flock_permission(msg, 0);
    if (e == ENOSPC)
        throw VXX_flock_full(msg, 0);
    throw VXX_flock_other_error(msg, 0);
}

_sync_object::~_sync_object()
{
    if (named_) {
        named_->Destroy(name_.get_string());
        LogDebugMessage(2, "%s:%d _sync_object::~_sync_object() \n", SRC, __LINE__);
        delete named_;
    }
    pthread_mutex_destroy(&mutex_);
}

void _sync_object::lock()
{
    if (named_) {
        named_->Wait();
        LogDebugMessage(2, "%s:%d _sync_object::lock() \n", SRC, __LINE__);
    } else {
        pthread_mutex_lock(&mutex_);
    }
}

void _sync_object::unlock()
{
    if (named_) {
        named_->Release();
        LogDebugMessage(2, "%s:%d _sync_object::unlock() \n", SRC, __LINE__);
    } else {
        pthread_mutex_unlock(&mutex_);
    }
}

// ---- files ----

_vx_LOG_IO_device_file::_vx_LOG_IO_device_file()
    : stream_(nullptr), inode_(0), perm_mode_(-1), perm_owner_(-1), perm_group_(-1)
{
}

void _vx_LOG_IO_device_file::open_file(const char* name, const char* mode)
{
    VX_ASSERT(stream_ == nullptr, "logio", 40);
    FILE* f = fopen(name, mode);
    if (!f) {
        vx_String m("_vx_LOG_IO_device_file::open_file() failed while opening ");
        m += name;
        m += " using mode ";
        m += mode;
        throw VXX_logging_log_device_io(m.get_string(), 0);
    }
    stream_ = f;
    name_ = name;
    mode_ = mode;
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        throw VXX_logging_log_device_io("Can not get the status of file!", 0);
    inode_ = static_cast<unsigned long long>(st.st_ino);
    if (!change_permission())
        throw VXX_logging_log_device_io("_vx_LOG_IO_device_file::change mode()!", 0);
}

void _vx_LOG_IO_device_file::close_file()
{
    if (stream_)
        fclose(stream_);
    stream_ = nullptr;
}

void _vx_LOG_IO_device_file::seek_position(long long offset, int origin)
{
    if (!stream_ || fseeko(stream_, static_cast<off_t>(offset), origin) != 0)
        throw VXX_logging_log_device_io("_vx_LOG_IO_device_file::seek_position() failed!", 0);
}

long long _vx_LOG_IO_device_file::file_size() const
{
    if (!stream_)
        return 0;
    fflush(stream_);
    struct stat st;
    if (fstat(fileno(stream_), &st) != 0)
        throw VXX_logging_log_device_io("_vx_LOG_IO_device_file::seek_position() failed!", 0);
    return static_cast<long long>(st.st_size);
}

void _vx_LOG_IO_device_file::flush_writes()
{
    if (stream_)
        fflush(stream_);
}

bool _vx_LOG_IO_device_file::change_permission()
{
    if (name_.is_empty())
        return true;
    if (!(perm_owner_ == -1 && perm_group_ == -1)) {
        if (chown(name_.get_string(), static_cast<uid_t>(perm_owner_), static_cast<gid_t>(perm_group_)) != 0)
            return false;
    }
    if (perm_mode_ != -1 && chmod(name_.get_string(), static_cast<mode_t>(perm_mode_)) != 0)
        return false;
    return true;
}

bool _vx_LOG_IO_device_file::set_permission(int mode, int owner, int group)
{
    int m = perm_mode_, o = perm_owner_, g = perm_group_;
    perm_mode_ = mode;
    perm_owner_ = owner;
    perm_group_ = group;
    if (!change_permission()) {
        perm_mode_ = m;
        perm_owner_ = o;
        perm_group_ = g;
        return false;
    }
    return true;
}

// ---- text records ----

_vx_LOG_IO_device_text_file::_vx_LOG_IO_device_text_file(bool flag)
    : length_(0), buffer_(record_size + 4), flag_(flag)
{
}

void _vx_LOG_IO_device_text_file::_append(const char* s, size_t n)
{
    size_t room = static_cast<size_t>(record_size - length_);
    if (n > room)
        n = room;
    memcpy(buffer_.data() + length_, s, n);
    length_ += static_cast<int>(n);
}

void _vx_LOG_IO_device_text_file::_end_record(const char* terminator, const char* full_terminator)
{
    if (length_ >= record_size) {
        size_t n = strlen(full_terminator);
        memcpy(buffer_.data() + record_size, full_terminator, n);
        length_ = record_size + static_cast<int>(n);
    } else {
        _append(terminator);
        if (length_ >= record_size) {
            size_t n = strlen(full_terminator);
            memcpy(buffer_.data() + record_size, full_terminator, n);
            length_ = record_size + static_cast<int>(n);
        }
    }
}

void _vx_LOG_IO_device_text_file::_put_record()
{
    // Every record is flushed and checked, so a full disk is seen at once.
    errno = 0;
    _VX_fprintf(stream_, buffer_.data(), length_);
    if (fflush(stream_) != 0 || ferror(stream_)) {
        int e = errno;
        clearerr(stream_);
        if (e == ENOSPC || e == EDQUOT)
            throw VXX_out_of_disk_space("error when write the entry to disk, maybe out of disk space", 0);
        throw VXX_logging_log_device_io("error when write the entry to disk", 0);
    }
}

void _vx_LOG_IO_device_text_file::write_log_entry(const _vx_LOG_log_entry_imp& entry)
{
    if (!stream_) {
        if (name_.is_empty())
            throw VXX_logging_log_device_io("_vx_LOG_IO_device_file: no log file is open", 0);
        open_file(name_.get_string(), "a+");
    }
    struct stat st;
    if (stat(name_.get_string(), &st) != 0) {
        close_file();
        open_file(name_.get_string(), "a+");
    } else if (static_cast<unsigned long long>(st.st_ino) != inode_) {
        close_file();
        open_file(name_.get_string(), "a+");
    }
    length_ = 0;
    _write_log_entry(entry);
    _put_record();
}

void _vx_LOG_IO_device_text_file::_write_log_entry(const _vx_LOG_log_entry_imp& entry)
{
    char num[16];
    _append("ENTRY_ID=");
    my_itoa(num, entry.get_entry_id());
    _append(num);
    _append("\n");
    _append("LOG_LEVEL=");
    my_itoa(num, entry.get_log_level());
    _append(num);
    _append("\n");
    vx_Time t = entry.get_timestamp(false);
    char date[32], clock[32];
    t.print_date_out(date, sizeof date);
    t.print_time_out(clock, sizeof clock);
    _append("EVENT_LOCAL_DATE");
    _append("=");
    _append(date);
    _append("\n");
    _append("EVENT_LOCAL_TIME");
    _append("=");
    _append(clock);
    _append("\n");
    _vx_LOG_attribute_walker w(entry.get_attribute_table());
    vx_String name, value;
    _vx_LOG_type_base* holder;
    while (w.next(name, holder)) {
        _append(name.get_string(), name.get_length());
        _append("=");
        // A value prints itself straight into the record when it surely fits.
        if (record_size - length_ > 8400) {
            buffer_[length_] = '\0';
            holder->print_out(buffer_.data() + length_);
            length_ += static_cast<int>(strlen(buffer_.data() + length_));
        } else {
            _vx_LOG_value_text(*holder, value);
            _append(value.get_string(), value.get_length());
        }
        _append("\n");
    }
    _end_record("=\n", "\n=\n");
}

void _vx_LOG_IO_device_text_file::_zone_text(const vx_Time& t, char* out) const
{
    int offset = t.get_time_zone_offset();
    if (t.get_dst_in_effect() && !t.is_GMT_time_mode())
        offset -= 60;
    int a = offset < 0 ? -offset : offset;
    snprintf(out, 16, " GMT%c%02d:%02d", offset > 0 ? '-' : '+', (a / 60) % 100, a % 60);
}

void _vx_LOG_IO_device_readable_text_file::_write_log_entry(const _vx_LOG_log_entry_imp& entry)
{
    vx_Time t = entry.get_timestamp(false);
    char stamp[32], zone[16];
    t.print_out(stamp, sizeof stamp);
    _zone_text(t, zone);
    _append(stamp);
    _append(zone);
    _append("\t");
    long room = record_size - length_;
    if (room > 1) {
        entry.get_readable_message(buffer_.data() + length_, room, false, 0);
        length_ += static_cast<int>(strlen(buffer_.data() + length_));
    }
    _end_record("\n", "\n");
}

std::string _vx_LOG_IO_device_csv_text_file::filter_string(const char* value, char delimiter)
{
    // A CSV field holds the text as it was given: the escapes of the stored
    // value are undone and the field quoted where it needs it.
    std::string v;
    for (const char* p = value ? value : ""; *p; ++p) {
        if (*p == '\\' && (p[1] == 'n' || p[1] == 'r' || p[1] == '\\')) {
            v += p[1] == 'n' ? '\n' : p[1] == 'r' ? '\r' : '\\';
            ++p;
        } else {
            v += *p;
        }
    }
    bool quote = v.find(delimiter) != std::string::npos || v.find('"') != std::string::npos ||
                 v.find('\r') != std::string::npos || v.find('\n') != std::string::npos;
    if (!quote)
        return v;
    std::string out("\"");
    for (char c : v) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void _vx_LOG_IO_device_csv_text_file::_write_log_entry(const _vx_LOG_log_entry_imp& entry)
{
    vx_Time t = entry.get_timestamp(false);
    char stamp[32], zone[16];
    t.print_out(stamp, sizeof stamp);
    _zone_text(t, zone);
    _append(stamp);
    _append(zone);
    std::vector<std::string> cols;
    bool have_list;
    {
        std::lock_guard<std::mutex> l(columns_mutex_);
        auto it = columns_.find(entry.get_entry_id());
        have_list = it != columns_.end();
        if (have_list)
            cols = it->second;
    }
    char delim[2] = {delimiter_, 0};
    vx_String value;
    if (have_list) {
        for (const std::string& c : cols) {
            _append(delim);
            vx_AttributeType type = 0;
            _vx_LOG_type_base* h = nullptr;
            try {
                h = entry._get_attribute_internal(c.c_str(), type);
            } catch (const vx_EXCEPTION_base&) {
                h = nullptr;
            }
            if (!h)
                continue;
            _vx_LOG_value_text(*h, value);
            std::string f = filter_string(value.get_string(), delimiter_);
            _append(f.c_str(), f.size());
        }
    } else {
        _vx_LOG_attribute_walker w(entry.get_attribute_table());
        vx_String name;
        _vx_LOG_type_base* holder;
        while (w.next(name, holder)) {
            _append(delim);
            _vx_LOG_value_text(*holder, value);
            std::string f = filter_string(value.get_string(), delimiter_);
            _append(f.c_str(), f.size());
        }
    }
    _end_record("\n", "\n");
}

void _vx_LOG_IO_device_csv_text_file::set_csv_output(unsigned entry_id, const char* columns)
{
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", columns ? columns : "");
    std::lock_guard<std::mutex> l(columns_mutex_);
    columns_.erase(entry_id);
    std::vector<std::string> list;
    const char* p = buf;
    while (*p) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (n == 0)
            throw VXX_logging_illegal_argument("invalid csv output format, please check it", 0);
        list.emplace_back(p, n);
        if (!comma)
            break;
        p = comma + 1;
    }
    columns_[entry_id] = list;
}

// ---- the system log ----

_vx_LOG_IO_device_UNIX_system_log::_vx_LOG_IO_device_UNIX_system_log()
{
    openlog("", LOG_PID, LOG_USER);
}

void _vx_LOG_IO_device_UNIX_system_log::write_log_entry(const _vx_LOG_log_entry_imp& entry)
{
    char buf[4097];
    const char* m = entry.get_readable_message(false, 0);
    snprintf(buf, sizeof buf, "%s", m);
    syslog(LOG_INFO, "%s", buf);
}
