// Reading logs back: text records into entries, readable-text lines and CSV
// lines, over one file or every qualifying file of a log, with bookmarks.
#ifndef VX_LOG_READER_H
#define VX_LOG_READER_H

#include "vx_directory.h"
#include "vx_list.h"
#include "vx_log_definition.h"
#include "vx_log_entry.h"
#include "vx_string.h"
#include "vx_time.h"

#include <cstdio>
#include <vector>

// Hands out the records of a text log from the last to the first.
class _reverse_read_entry {
public:
    explicit _reverse_read_entry(FILE* file);
    virtual ~_reverse_read_entry();
    char* read_one_entry();  // release with delete[]; null when none is left
    void reset();
    static int strrfind(const char* text, const char* pattern);
    static int getline(char*& cursor, char* line, int size);

private:
    bool _read_at(long long offset, size_t n, char* out);
    int _record_start() const;

    FILE* file_;
    char* buffer_;
    unsigned chunk_size_;
    unsigned long long file_size_;
    unsigned long long consumed_;
};

class _vx_LOG_text_log_cursor_imp_base : public vx_UTIL_no_inadvertant_copies {
public:
    enum read_result { end_of_file, record_complete, record_skipped };
    static const int line_size = 65536;

    _vx_LOG_text_log_cursor_imp_base();
    virtual ~_vx_LOG_text_log_cursor_imp_base();

    void initialize(const char* directory, const char* prefix, unsigned max_age, bool reverse);
    void initialize(const char* path, bool reverse);
    void set_time(const vx_Time& from, const vx_Time& to);
    bool find_next_file(bool restart);
    bool find_file(const char* name);
    bool rewind_lastfile(const vx_String& name, long long offset);
    const char* getCurrentInfo();
    bool setCurrentInfo(const char* bookmark);
    bool retrieve_qualified_entry();
    bool is_initialized() const { return initialized_; }
    bool next_prepare();
    void reset_base(const char* reset_message, const char* open_message);

protected:
    virtual read_result read_one_entry() = 0;
    virtual bool qualifies() = 0;
    virtual void on_reset() {}
    bool _file_qualifies(const vx_String& name) const;
    void _open_log_file(const vx_String& name);
    void _reopen_listing(bool reverse);
    // One line into line_; false at the end of the input.
    bool _read_line();

    vx_String bookmark_;
    bool reverse_;
    _reverse_read_entry* reverse_reader_;
    bool initialized_;
    vx_String current_file_name_;
    vx_UTIL_directory listing_;
    FILE* file_;
    std::vector<char> line_;
    vx_String position_file_name_;
    long long position_;
    vx_Time window_start_, window_end_;
    bool age_mode_;
    bool directory_mode_;
    bool no_more_files_;
    vx_String directory_;
    vx_String first_file_name_;
    vx_String entry_name_;
    unsigned max_age_;
    vx_String prefix_;
};

class _vx_LOG_text_log_cursor_imp;
class _vx_LOG_readable_text_log_cursor_imp;
class _vx_LOG_csv_text_log_cursor_imp;
class _vx_LOG_csv_line_imp;

class vx_LOG_TextLogCursor : public vx_UTIL_no_inadvertant_copies {
public:
    vx_LOG_TextLogCursor();
    vx_LOG_TextLogCursor(const char* path, bool reverse);
    vx_LOG_TextLogCursor(const char* directory, const char* prefix, unsigned max_age, bool reverse);
    vx_LOG_TextLogCursor(const char* directory, const char* prefix, const vx_Time& from, const vx_Time& to,
                         bool reverse);
    ~vx_LOG_TextLogCursor();
    void Init(const char* directory, const char* prefix, unsigned max_age, bool reverse);
    void Init(const char* path, bool reverse);
    bool Next(vx_LOG_LogEntry& entry);
    bool Current(vx_LOG_LogEntry& entry) const;
    void Reset();
    void SetFilterParams(unsigned mask, unsigned level_high, unsigned level_low);
    void ResetFilterParams();
    void SetCallback(vx_LOG_EntryFilterCallback cb, void* context);
    void RemoveCallback();
    const char* getBookmark();
    bool setBookmark(const char* bookmark);

private:
    _vx_LOG_text_log_cursor_imp* imp_;
};

class vx_LOG_ReadableTextLogCursor : public vx_UTIL_no_inadvertant_copies {
public:
    vx_LOG_ReadableTextLogCursor();
    explicit vx_LOG_ReadableTextLogCursor(const char* path);
    vx_LOG_ReadableTextLogCursor(const char* directory, const char* prefix, unsigned max_age);
    vx_LOG_ReadableTextLogCursor(const char* directory, const char* prefix, const vx_Time& from, const vx_Time& to);
    ~vx_LOG_ReadableTextLogCursor();
    void Init(const char* directory, const char* prefix, unsigned max_age);
    void Init(const char* path);
    // Copies at most size - 1 bytes and always ends the buffer with a NUL.
    bool Next(char* buffer, unsigned size);
    bool Current(char* buffer, unsigned size) const;
    void Reset();
    const char* getBookmark();
    bool setBookmark(const char* bookmark);

private:
    _vx_LOG_readable_text_log_cursor_imp* imp_;
};

class vx_LOG_CSVLine : public vx_UTIL_no_inadvertant_copies {
public:
    vx_LOG_CSVLine();
    ~vx_LOG_CSVLine();
    unsigned GetValueCount() const;
    const char* GetValue(unsigned index) const;
    _vx_LOG_csv_line_imp* _imp() const { return imp_; }
    void _set_view(const _vx_LOG_csv_line_imp* view) { view_ = view; }

private:
    const _vx_LOG_csv_line_imp* line() const { return view_ ? view_ : imp_; }
    _vx_LOG_csv_line_imp* imp_;
    const _vx_LOG_csv_line_imp* view_;
};

typedef bool (*vx_LOG_CSVLineCallback)(const vx_LOG_CSVLine& line, void* context);

class vx_LOG_CSVTextLogCursor : public vx_UTIL_no_inadvertant_copies {
public:
    vx_LOG_CSVTextLogCursor();
    vx_LOG_CSVTextLogCursor(const char* path, bool reverse, char delimiter);
    vx_LOG_CSVTextLogCursor(const char* directory, const char* prefix, unsigned max_age, bool reverse, char delimiter);
    vx_LOG_CSVTextLogCursor(const char* directory, const char* prefix, const vx_Time& from, const vx_Time& to,
                            bool reverse, char delimiter);
    ~vx_LOG_CSVTextLogCursor();
    void Init(const char* directory, const char* prefix, unsigned max_age, bool reverse, char delimiter);
    void Init(const char* path, bool reverse, char delimiter);
    bool Next(vx_LOG_CSVLine& line);
    bool Current(vx_LOG_CSVLine& line) const;
    void Reset();
    void SetCallback(vx_LOG_CSVLineCallback cb, void* context);
    void RemoveCallback();
    const char* getBookmark();
    bool setBookmark(const char* bookmark);

private:
    _vx_LOG_csv_text_log_cursor_imp* imp_;
};

#endif
