// Process-wide settings of the log framework and its optional configuration file.
#ifndef VX_LOG_CONFIG_H
#define VX_LOG_CONFIG_H

#include "vx_hash.h"
#include "vx_list.h"
#include "vx_locale.h"
#include "vx_lock.h"
#include "vx_log_definition.h"
#include "vx_string.h"

#include <cstdio>
#include <memory>

enum vx_SynchronizationLevelType {
    vx_SYNC_NONE = 0,
    vx_SYNC_IN_PROCESS = 1,
    vx_SYNC_NAMED_MUTEX = 2,
    vx_SYNC_FILE_LOCK = 3,
    vx_SYNC_FILE_LOCK_AND_MUTEX = 4
};

enum vx_ConfigurationSourceType {
    vx_CONFIG_FILE = 0,
    vx_CONFIG_FILE_MAY_NOT_EXIST = 1
};

class _vx_LOG_configuration {
public:
    virtual bool get_integer_value(const char* section, const char* key, unsigned& value) const = 0;
    virtual ~_vx_LOG_configuration() {}
};

class _vx_LOG_log_setting_tbl {
public:
    explicit _vx_LOG_log_setting_tbl(unsigned slots) : tbl_(slots) {}
    void create_entry(const char* section, const char* key, unsigned value);
    unsigned* find_entry(const char* section, const char* key) const;
    void clear() { tbl_.clear(); }
    static void _construct_hash_key_string(const char* section, const char* key, vx_String& out);

private:
    vx_MISC_hash_tbl<vx_String, unsigned> tbl_;
};

class read_file {
public:
    read_file() : offset_(0) {}
    // 0 a line, -2 end of file, -1 failed seek or a line longer than max.
    int readLine(FILE* f, char* buffer, int max);

private:
    long long offset_;
};

class _vx_LOG_file_configuration : public _vx_LOG_configuration, public vx_UTIL_no_inadvertant_copies {
public:
    explicit _vx_LOG_file_configuration(const char* path);
    bool get_integer_value(const char* section, const char* key, unsigned& value) const override;
    bool _find_value(const char* section, const char* key, unsigned& value) const;
    bool _save_all_from_file();

private:
    mutable long long mtime_;
    mutable _vx_LOG_log_setting_tbl settings_;
    mutable vx_LOG_CRWLock lock_;
    vx_String path_;
    mutable bool read_;
};

class vx_LOG_LogConfig {
public:
    static void SetDefinitionPath(const char* path);
    static const char* GetDefinitionPath();
    static void SetAuxDefinitionPath(const char* path);
    static const char* GetAuxDefinitionPath();
    static void ClearDefinitions();
    static _vx_LOG_log_definition_tbl& GetDefinitionTable();
    static void SetCodePage(const char* name);
    static const char* GetCodePage();
    static void SetLocale(vx_Locale locale);
    static vx_Locale GetLocale();
    static void SetICUEnabled(bool enabled);
    static bool IsICUEnabled();
    static void SetMessageCatalogPath(const char* path);
    static const char* GetMessageCatalogPath();
    static void SetSynchronizationLevel(vx_SynchronizationLevelType level);
    static vx_SynchronizationLevelType GetSynchronizationLevel();
    static void EnableCountConfig(bool enabled);
    static bool IsEnableCountConfig();
    static void SetActionAttrLenExceed(int action);
    static int GetActionAttrLenExceed();
    static void SetConfigurationSource(const char* file, vx_ConfigurationSourceType type);
    static bool GetConfigurationIntegerValue(const char* section, const char* key, unsigned& value);
    // A snapshot: a configuration replaced meanwhile stays alive for its readers.
    static std::shared_ptr<_vx_LOG_configuration> _get_configuration_ptr();
};

#endif
