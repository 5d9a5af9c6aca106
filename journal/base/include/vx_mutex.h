// Locks between processes: a named mutex kept in a System V semaphore set
// keyed by a hash of its name, or a record-locked lock file.
#ifndef VX_MUTEX_H
#define VX_MUTEX_H

#include <cstdio>
#include <fcntl.h>

// Lets processes exclude one another through one class over two mechanisms, chosen by kind: a
// semaphore reached through record_, or a lock file reached through file_lock_. A user checks
// Ok(), then pairs Wait or a successful TryWait with Release, which the guard does by scope. The
// tc_nsem_ calls work on a data block, except destroy, which takes only the id.
extern "C" unsigned int debug_log_level_t;

struct my_sem_t {
    int set_id;
    unsigned tag;
};

struct _vx_nsem_data {
    char name[14];
    my_sem_t** handle_cell;
};

struct _vx_nmutex_record {
    char id[16];
    _vx_nsem_data* data;
};

class vx_LOG_CFileLock {
public:
    explicit vx_LOG_CFileLock(const char* name);
    ~vx_LOG_CFileLock();
    vx_LOG_CFileLock(const vx_LOG_CFileLock&) = delete;
    vx_LOG_CFileLock& operator=(const vx_LOG_CFileLock&) = delete;

    int lock();
    int unlock();
    int close();
    int unlink();
    int get_fd() const { return fd_; }
    int get_open_errno() const { return open_errno_; }
    const char* get_path() const { return path_; }

    static int lockfile(FILE* stream);
    static int unlockfile(FILE* stream);

private:
    int fd_;
    // Classic fcntl record locks belong to the process: they do not hold off its other threads,
    // and closing any descriptor of the file drops them.
    struct flock lock_request_;
    struct flock unlock_request_;
    char path_[256];
    int open_errno_;
};

class vx_LOG_CNamedMutex {
public:
    static const char* const c_pszNamedSemaphoreValidChar;
    static const char* const c_pszNamedMutexValidChar;
    enum { kind_semaphore = 0, kind_file_lock = 3 };

    vx_LOG_CNamedMutex(const char* name, void* permissions);
    // A literal 0 as second argument picks this constructor, and with it kind_semaphore; nullptr
    // picks the one that takes permissions.
    vx_LOG_CNamedMutex(const char* name, int kind);
    ~vx_LOG_CNamedMutex();
    vx_LOG_CNamedMutex(const vx_LOG_CNamedMutex&) = delete;
    vx_LOG_CNamedMutex& operator=(const vx_LOG_CNamedMutex&) = delete;

    unsigned Wait();
    unsigned Release();
    unsigned TryWait();
    unsigned Destroy(const char* name);
    const char* GetID() const;
    bool Ok() const { return ok_; }
    int GetKind() const { return kind_; }
    // errno left by a failed opening (0 when the lock is usable).
    int GetOpenErrno() const { return open_errno_; }

    // Processes meet at the same semaphore set only if they get the same number from the same
    // name, so changing the hash would part old programs from new ones.
    static int my_hashcode(const char* name);
    // Being static, it has no hidden this argument, so the format counts as parameter 2 and not 3.
    static void LogDebugMessage_t(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    unsigned _reopen();

    int kind_;
    bool ok_;
    _vx_nmutex_record* record_;
    vx_LOG_CFileLock* file_lock_;
    int open_errno_;
    int mode_;
};

class vx_LOG_CNamedMutexSentry {
public:
    explicit vx_LOG_CNamedMutexSentry(vx_LOG_CNamedMutex& m) : m_(m) { if (m_.Ok()) m_.Wait(); }
    ~vx_LOG_CNamedMutexSentry() { if (m_.Ok()) m_.Release(); }
    vx_LOG_CNamedMutexSentry(const vx_LOG_CNamedMutexSentry&) = delete;
    vx_LOG_CNamedMutexSentry& operator=(const vx_LOG_CNamedMutexSentry&) = delete;

private:
    vx_LOG_CNamedMutex& m_;
};

// Layered semaphore operations, each returning a status code of vx_lock.h.
unsigned tc_nsem_open(_vx_nsem_data* data, const char* id, int initial, int maximum, void* permissions);
// A System V set outlives the processes that use it, so closing and destroying are separate steps.
unsigned tc_nsem_close(_vx_nsem_data* data);
unsigned tc_nsem_destroy(const char* id);
unsigned tc_nsem_wait(_vx_nsem_data* data);
unsigned tc_nsem_post(_vx_nsem_data* data);
unsigned tc_nsem_trywait(_vx_nsem_data* data);

#endif
