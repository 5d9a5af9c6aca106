#include "vx_clib.h"
#include "vx_exception.h"
#include "vx_log_config.h"
#include "vx_log_reader.h"
#include "vx_log_util.h"

#include <cstring>
#include <sys/stat.h>

static const char* const SRC = "cursorbase";

// ---- reverse reading ----

_reverse_read_entry::_reverse_read_entry(FILE* file)
    : file_(file), buffer_(nullptr), chunk_size_(8192), file_size_(0), consumed_(0)
{
    if (file_ && fseeko(file_, 0, SEEK_END) == 0) {
        off_t end = ftello(file_);
        file_size_ = end > 0 ? static_cast<unsigned long long>(end) : 0;
    }
}

_reverse_read_entry::~_reverse_read_entry()
{
    delete[] buffer_;
}

void _reverse_read_entry::reset()
{
    delete[] buffer_;
    buffer_ = nullptr;
    if (file_)
        fseeko(file_, 0, SEEK_END);
    consumed_ = 0;
    chunk_size_ = 8192;
}

int _reverse_read_entry::strrfind(const char* text, const char* pattern)
{
    if (!text || !pattern || !*pattern)
        return -1;
    int last = -1;
    for (const char* p = strstr(text, pattern); p; p = strstr(p + 1, pattern))
        last = static_cast<int>(p - text);
    return last;
}

int _reverse_read_entry::getline(char*& cursor, char* line, int size)
{
    memset(line, 0, static_cast<size_t>(size));
    if (!cursor || !*cursor)
        return -1;
    const char* lf = strchr(cursor, '\n');
    if (lf) {
        size_t n = static_cast<size_t>(lf - cursor) + 1;
        memcpy(line, cursor, n < static_cast<size_t>(size) ? n : static_cast<size_t>(size));
        cursor += n;
        return 0;
    }
    size_t n = strlen(cursor);
    memcpy(line, cursor, n < static_cast<size_t>(size) ? n : static_cast<size_t>(size));
    cursor = nullptr;
    return 1;
}

bool _reverse_read_entry::_read_at(long long offset, size_t n, char* out)
{
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    size_t got = 0;
    while (got < n) {
        size_t r = fread(out + got, 1, n - got, file_);
        if (r == 0)
            break;
        got += r;
    }
    out[got] = '\0';
    // A NUL inside the file would hide the text after it.
    for (size_t i = 0; i < got; ++i)
        if (out[i] == '\0')
            out[i] = ' ';
    return true;
}

// The last "ENTRY_ID=" that begins a line.
int _reverse_read_entry::_record_start() const
{
    int last = -1;
    for (const char* p = strstr(buffer_, "ENTRY_ID="); p; p = strstr(p + 1, "ENTRY_ID="))
        if (p == buffer_ || p[-1] == '\n')
            last = static_cast<int>(p - buffer_);
    if (last == 0 && consumed_ < file_size_)
        return -1;  // the line start before it is not known yet
    return last;
}

char* _reverse_read_entry::read_one_entry()
{
    if (!file_ || file_size_ == 0)
        return nullptr;
    if (!buffer_) {
        if (consumed_ >= file_size_)
            return nullptr;
        buffer_ = new char[chunk_size_ + 1];
        if (file_size_ <= chunk_size_) {
            _read_at(0, static_cast<size_t>(file_size_), buffer_);
            consumed_ = file_size_;
        } else {
            _read_at(static_cast<long long>(file_size_ - chunk_size_), chunk_size_, buffer_);
            consumed_ = chunk_size_;
        }
    }
    if (!*buffer_ && consumed_ >= file_size_)
        return nullptr;
    int start = _record_start();
    while (start < 0) {
        if (consumed_ >= file_size_) {
            buffer_[0] = '\0';
            return nullptr;
        }
        size_t head = strlen(buffer_);
        unsigned long long left = file_size_ - consumed_;
        unsigned long long want = chunk_size_ + 2 * head;
        unsigned long long more = want - head;
        if (more > left)
            more = left;
        char* grown = new char[static_cast<size_t>(more + head + 1)];
        _read_at(static_cast<long long>(left - more), static_cast<size_t>(more), grown);
        size_t got = strlen(grown);
        memcpy(grown + got, buffer_, head + 1);
        delete[] buffer_;
        buffer_ = grown;
        chunk_size_ = static_cast<unsigned>(want > 0xFFFFFFF ? 0xFFFFFFF : want);
        consumed_ += more;
        start = _record_start();
    }
    const char* eq = strrchr(buffer_ + start, '=');
    char* out;
    if (!eq) {
        out = new char[2];
        out[0] = '=';
        out[1] = '\0';
    } else {
        size_t n = static_cast<size_t>(eq - (buffer_ + start)) + 1;
        out = new char[n + 1];
        memcpy(out, buffer_ + start, n);
        out[n] = '\0';
    }
    buffer_[start] = '\0';
    return out;
}

// ---- cursor base ----

_vx_LOG_text_log_cursor_imp_base::_vx_LOG_text_log_cursor_imp_base()
    : reverse_(false), reverse_reader_(nullptr), initialized_(false), file_(nullptr), line_(line_size), position_(0),
      age_mode_(true), directory_mode_(false), no_more_files_(true), max_age_(0)
{
}

_vx_LOG_text_log_cursor_imp_base::~_vx_LOG_text_log_cursor_imp_base()
{
    delete reverse_reader_;
    if (file_)
        fclose(file_);
}

void _vx_LOG_text_log_cursor_imp_base::set_time(const vx_Time& from, const vx_Time& to)
{
    window_start_ = from;
    window_end_ = to;
    for (vx_Time* t : {&window_start_, &window_end_}) {
        if (t->is_GMT_time_mode())
            t->GMT_to_local();
        if (!t->is_zero()) {
            t->set_hour(0);
            t->set_minute(0);
            t->set_second(0);
            t->set_milli_second(0);
        }
    }
    age_mode_ = false;
}

void _vx_LOG_text_log_cursor_imp_base::_reopen_listing(bool reverse)
{
    int rc = reverse ? listing_.reverse_open(directory_.get_string()) : listing_.open(directory_.get_string());
    if (rc != 0) {
        LogDebugMessage(1, "%s:%d cannot list %s\n", SRC, __LINE__, directory_.get_string());
        throw VXX_logging_directory_operation_failed(
            "_vx_LOG_text_log_cursor_imp_base::_vx_LOG_text_log_cursor_imp_base : can't open this directory", 0);
    }
}

void _vx_LOG_text_log_cursor_imp_base::initialize(const char* directory, const char* prefix, unsigned max_age,
                                                  bool reverse)
{
    if (!directory || !prefix)
        throw VXX_logging_illegal_argument("<VXX_logging_illegal_argument>_vx_LOG_text_log_cursor_imp_base::initialize()", 0);
    if (initialized_)
        throw VXX_logging_internal_error(
            "<VXX_logging_internal_error>_vx_LOG_text_log_cursor_imp_base::initialize() already initialized", 0);
    directory_ = directory;
    if (!VX_is_directory(directory)) {
        LogDebugMessage(1, "%s:%d %s is not a directory\n", SRC, __LINE__, directory);
        throw VXX_logging_directory_not_found(
            "_vx_LOG_text_log_cursor_imp_base::_vx_LOG_text_log_cursor_imp_base : not a valid directory", 0);
    }
    if (age_mode_)
        max_age_ = max_age;
    prefix_ = prefix;
    reverse_ = reverse;
    _reopen_listing(reverse_);
    directory_mode_ = true;
    find_next_file(true);
    initialized_ = true;
}

void _vx_LOG_text_log_cursor_imp_base::initialize(const char* path, bool reverse)
{
    if (!path)
        throw VXX_logging_illegal_argument("<VXX_logging_illegal_argument>_vx_LOG_text_log_cursor_imp_base::initialize()", 0);
    if (initialized_)
        throw VXX_logging_internal_error(
            "<VXX_logging_internal_error>_vx_LOG_text_log_cursor_imp_base::initialize() already initialized", 0);
    reverse_ = reverse;
    if (!VX_is_file(path))
        throw VXX_logging_file_not_found(
            "_vx_LOG_text_log_cursor_imp_base::_vx_LOG_text_log_cursor_imp_base : not a valid file", 0);
    file_ = fopen(path, reverse ? "rb" : "r");
    if (!file_)
        throw VXX_logging_file_operation_failed(
            "_vx_LOG_text_log_cursor_imp_base::_vx_LOG_text_log_cursor_imp_base : can't open this file", 0);
    if (reverse_) {
        delete reverse_reader_;
        reverse_reader_ = new _reverse_read_entry(file_);
    }
    current_file_name_ = path;
    directory_mode_ = false;
    no_more_files_ = false;
    initialized_ = true;
    position_file_name_ = "";
    position_ = 0;
}

bool _vx_LOG_text_log_cursor_imp_base::_file_qualifies(const vx_String& name) const
{
    unsigned short y, m, d, i;
    if (!is_a_valid_text_log(name.get_string(), prefix_.get_string(), &y, &m, &d, &i))
        return false;
    vx_Time day;
    try {
        day = vx_Time(static_cast<short>(y), static_cast<short>(m), static_cast<short>(d), 0, 0, 0, 0, false);
    } catch (const VXX_illegal_argument&) {
        return false;
    }
    if (age_mode_) {
        vx_Time now;
        now.get_current_time();
        int gap = now.get_day_gap(day);
        return gap >= 0 && static_cast<unsigned>(gap) <= max_age_;
    }
    return window_start_.compare_time(day) <= 0 && day.compare_time(window_end_) <= 0;
}

void _vx_LOG_text_log_cursor_imp_base::_open_log_file(const vx_String& name)
{
    vx_String path(directory_);
    path += "/";
    path += name;
    current_file_name_ = name;
    if (file_)
        fclose(file_);
    file_ = fopen(path.get_string(), reverse_ ? "rb" : "r");
    if (!file_) {
        LogDebugMessage(1, "%s:%d cannot open %s\n", SRC, __LINE__, path.get_string());
        throw VXX_logging_file_operation_failed(
            "_vx_LOG_text_log_cursor_imp_base::_vx_LOG_text_log_cursor_imp_base : can't open this file", 0);
    }
    if (reverse_) {
        delete reverse_reader_;
        reverse_reader_ = new _reverse_read_entry(file_);
    }
}

bool _vx_LOG_text_log_cursor_imp_base::find_next_file(bool restart)
{
    if (restart)
        _reopen_listing(reverse_);
    for (;;) {
        vx_String name = reverse_ ? listing_.reverse_read() : listing_.read();
        if (name.is_empty()) {
            no_more_files_ = true;
            return false;
        }
        entry_name_ = name;
        if (!_file_qualifies(name))
            continue;
        _open_log_file(name);
        if (restart) {
            first_file_name_ = name;
            position_file_name_ = "";
        }
        no_more_files_ = false;
        return true;
    }
}

bool _vx_LOG_text_log_cursor_imp_base::find_file(const char* name)
{
    for (vx_String n = listing_.read(); !n.is_empty(); n = listing_.read()) {
        entry_name_ = n;
        if (is_a_valid_text_log(n.get_string(), prefix_.get_string(), nullptr, nullptr, nullptr, nullptr) &&
            n == name) {
            _open_log_file(n);
            return true;
        }
    }
    no_more_files_ = true;
    return false;
}

bool _vx_LOG_text_log_cursor_imp_base::rewind_lastfile(const vx_String& name, long long offset)
{
    if (listing_.open(directory_.get_string()) != 0) {
        LogDebugMessage(1, "%s:%d cannot list %s\n", SRC, __LINE__, directory_.get_string());
        throw VXX_logging_directory_operation_failed(
            "_vx_LOG_text_log_cursor_imp::retrieve_qualified_entry : can't open this directory", 0);
    }
    for (vx_String n = listing_.read();; n = listing_.read()) {
        if (n.is_empty())
            return false;
        if (n == name)
            break;
    }
    _open_log_file(name);
    entry_name_ = name;
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    return true;
}

bool _vx_LOG_text_log_cursor_imp_base::_read_line()
{
    if (!file_ || !fgets(line_.data(), line_size, file_))
        return false;
    return true;
}

bool _vx_LOG_text_log_cursor_imp_base::retrieve_qualified_entry()
{
    if (!file_)
        return false;
    position_file_name_ = current_file_name_;
    position_ = reverse_ ? 0 : static_cast<long long>(ftello(file_));
    for (;;) {
        long long offset = reverse_ ? 0 : static_cast<long long>(ftello(file_));
        read_result r = read_one_entry();
        if (r == record_complete) {
            if (qualifies())
                return true;
            continue;
        }
        if (r == record_skipped)
            continue;
        if (!reverse_) {
            clearerr(file_);
            fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
        }
        if (!directory_mode_)
            return false;
        if (find_next_file(false))
            continue;
        if (reverse_)
            return false;
        vx_String previous = current_file_name_;
        if (listing_.open(directory_.get_string()) != 0) {
            LogDebugMessage(1, "%s:%d cannot list %s\n", SRC, __LINE__, directory_.get_string());
            throw VXX_logging_directory_operation_failed(
                "_vx_LOG_text_log_cursor_imp::retrieve_qualified_entry : can't open this directory", 0);
        }
        bool listed = false;
        for (vx_String n = listing_.read(); !n.is_empty(); n = listing_.read()) {
            if (n == previous) {
                listed = true;
                break;
            }
        }
        if (!listed || !find_next_file(false))
            return false;
        // A newer file appeared: first finish what was appended to the old one.
        if (!rewind_lastfile(previous, offset))
            return false;
    }
}

const char* _vx_LOG_text_log_cursor_imp_base::getCurrentInfo()
{
    if (!initialized_ || current_file_name_.is_empty() || position_file_name_.is_empty())
        return "";
    char buf[512];
    snprintf(buf, sizeof buf, "%016lld.%s", position_, position_file_name_.get_string());
    bookmark_ = buf;
    return bookmark_.get_string();
}

bool _vx_LOG_text_log_cursor_imp_base::setCurrentInfo(const char* bookmark)
{
    if (!initialized_)
        return false;
    if (!bookmark || !*bookmark)
        throw VXX_logging_illegal_argument("_vx_LOG_text_log_cursor_imp_base::setCurrentInfo : invalid argument", 0);
    if (reverse_)
        throw VXX_logging_misc("sorry, setBookmark is not supported in reverse mode", 0);
    bookmark_ = bookmark;
    if (strlen(bookmark) < 17)
        return false;
    long long pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (bookmark[i] < '0' || bookmark[i] > '9')
            return false;
        pos = pos * 10 + (bookmark[i] - '0');
    }
    std::string name(bookmark + 17);
    if (name.empty() || name.size() > 255 || pos > 0x7fffffffLL)
        return false;
    // In a log directory a bookmark names a bare file: no path may escape it.
    if (directory_mode_ && name.find('/') != std::string::npos)
        return false;
    no_more_files_ = false;
    on_reset();
    if (!directory_mode_) {
        if (name != current_file_name_.get_string() || !file_)
            return false;
        struct stat st;
        if (fstat(fileno(file_), &st) != 0 || st.st_size < pos)
            return false;
        clearerr(file_);
        return fseeko(file_, static_cast<off_t>(pos), SEEK_SET) == 0;
    }
    std::string path = std::string(directory_.get_string()) + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size < pos)
        return true;
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    listing_.close();
    if (listing_.open(directory_.get_string()) != 0)
        throw VXX_logging_directory_operation_failed(
            "_vx_LOG_text_log_cursor_imp_base::setCurrentInfo : can't open this directory", 0);
    find_next_file(true);
    _reopen_listing(false);
    if (!find_file(name.c_str())) {
        find_next_file(true);
        return false;
    }
    return fseeko(file_, static_cast<off_t>(pos), SEEK_SET) == 0;
}

bool _vx_LOG_text_log_cursor_imp_base::next_prepare()
{
    if (!initialized_)
        return false;
    if (!file_ && directory_mode_)
        return find_next_file(true);
    return file_ != nullptr;
}

void _vx_LOG_text_log_cursor_imp_base::reset_base(const char* reset_message, const char* open_message)
{
    no_more_files_ = false;
    on_reset();
    if (directory_mode_) {
        if (!entry_name_.is_empty() && entry_name_ == first_file_name_ && file_) {
            if (reverse_) {
                if (reverse_reader_)
                    reverse_reader_->reset();
            } else if (fseeko(file_, 0, SEEK_SET) != 0) {
                throw VXX_logging_file_operation_failed(reset_message, 0);
            }
            return;
        }
        if (file_) {
            fclose(file_);
            file_ = nullptr;
        }
        listing_.close();
        int rc = reverse_ ? listing_.reverse_open(directory_.get_string()) : listing_.open(directory_.get_string());
        if (rc != 0)
            throw VXX_logging_directory_operation_failed(open_message, 0);
        find_next_file(true);
        return;
    }
    if (reverse_) {
        if (reverse_reader_)
            reverse_reader_->reset();
    } else if (!file_ || fseeko(file_, 0, SEEK_SET) != 0) {
        throw VXX_logging_file_operation_failed(reset_message, 0);
    }
}
