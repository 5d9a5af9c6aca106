// Entry counter file "<dir>/<prefix>.cnt": 32-byte big-endian records, one
// per log file, holding how many entries it has.
#ifndef VX_LOG_COUNTER_H
#define VX_LOG_COUNTER_H

#include "vx_string.h"
#include "vx_time.h"

#include <cstdint>
#include <cstdio>

struct _vx_LOG_EntryCounterElement {
    int32_t size;
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t index;
    int32_t count;
    int32_t reserved[2];
};

bool _vx_LOG_read_counter_element(FILE* f, _vx_LOG_EntryCounterElement& e);
bool _vx_LOG_write_counter_element(FILE* f, const _vx_LOG_EntryCounterElement& e);
// The counter file name of a log: trailing '/' of the directory removed.
vx_String _vx_LOG_counter_file_name(const char* directory, const char* prefix);

class _vx_LOG_EntryCounter {
public:
    static const int record_size = 32;

    _vx_LOG_EntryCounter();
    ~_vx_LOG_EntryCounter();
    _vx_LOG_EntryCounter(const _vx_LOG_EntryCounter&) = delete;
    _vx_LOG_EntryCounter& operator=(const _vx_LOG_EntryCounter&) = delete;

    int OpenEntryCounterFile(const char* directory, const char* prefix);
    int CloseEntryCounterFile();
    FILE* GetFilePointer() const { return file_; }
    bool IsWritable() const { return writable_; }
    bool IsOpened() const { return opened_; }
    int IncreaseCount(int year, int month, int day, int index);
    int UpdateEntryCount(int year, int month, int day, int index, int count);
    int DeleteEntryElement(int year, int month, int day, int index);
    int DeleteEntryElement(const vx_Time& from, const vx_Time& to);
    int addElement(_vx_LOG_EntryCounterElement* e);
    // Entries of the log's files dated from..to; completes the counter file.
    // Implemented by the log management library. type is a vx_DeviceType.
    int GetTotalCount(int type, const vx_Time& from, const vx_Time& to);
    const char* GetDirectory() const { return directory_.get_string(); }
    const char* GetPrefix() const { return prefix_.get_string(); }

private:
    int _seek_error(int line);
    bool _find(int year, int month, int day, int index, long& pos, _vx_LOG_EntryCounterElement& e);
    bool _write_at(long pos, const _vx_LOG_EntryCounterElement& e);

    FILE* file_;
    vx_String directory_;
    vx_String prefix_;
    int last_index_;
    long last_pos_;
    _vx_LOG_EntryCounterElement last_;
    bool writable_;
    bool opened_;
};

#endif
