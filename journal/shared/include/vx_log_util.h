// Utilities every library of the log framework uses: its own debug log, the
// text-log file names, path normalisation and the multibyte string value.
#ifndef VX_LOG_UTIL_H
#define VX_LOG_UTIL_H

#include <cstddef>

void LogDebugMessage(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void EnableDebugLog(int level);
unsigned GetDebugLogLevel();
const char* GetJRNVersion();

// "<dir>/<prefix>.YYYYMMDD.NNNN" (or without the directory); release with delete[].
char* make_text_log_filename(const char* prefix, unsigned short year, unsigned short month, unsigned short day,
                             unsigned short index, const char* directory);
int is_a_valid_text_log(const char* filename, const char* prefix, unsigned short* year, unsigned short* month,
                        unsigned short* day, unsigned short* index);
void remove_pathname_dir_separators(char* pathname);
int get_fullpath(const char* path, char* out);  // out holds 1025 bytes
int _get_fullpath(char* out, const char* path);
int get_plockname(const char* first, const char* second, char* out);  // out holds 256 bytes
unsigned _vx_LOG_mbstrlen(const char* s);

class _vx_LOG_ustring {
public:
    _vx_LOG_ustring() : length_(0), data_(nullptr) {}
    _vx_LOG_ustring(const char* s);
    _vx_LOG_ustring(const _vx_LOG_ustring& other);
    _vx_LOG_ustring& operator=(const _vx_LOG_ustring& other);
    _vx_LOG_ustring& operator=(const char* s);
    ~_vx_LOG_ustring() { set_zero(); }
    void set_zero();
    const char* get_string() const { return data_ ? data_ : ""; }
    const char* get_data() const { return data_; }
    unsigned get_length() const { return length_; }

private:
    void _set(const char* s, size_t n);
    unsigned length_;
    char* data_;
};

#endif
