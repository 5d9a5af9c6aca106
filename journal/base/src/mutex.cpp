/*
 * Gives processes a shared lock found by name, through a System V semaphore set or a lock on a
 * whole file under /tmp. A hash of the name picks the set or the file, so processes have to
 * compute it alike to meet. In a set, semaphore 0 is the lock and semaphore 1 counts users on top
 * of a base of 5. Waits and posts report a failed semop as code 2 with errno, which the mutex
 * class reads to open a removed set again. A failed open does not throw: it is stored in a field,
 * and later lock calls report failure.
 */
#include "vx_mutex.h"
#include "vx_exception.h"
#include "vx_clib.h"

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Zero turns the debug log off; otherwise messages up to this level pass, so 2 lets through the
// level 2 messages written here.
unsigned int debug_log_level_t = 0;

const char* const vx_LOG_CNamedMutex::c_pszNamedSemaphoreValidChar =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
const char* const vx_LOG_CNamedMutex::c_pszNamedMutexValidChar =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

static const unsigned SEM_TAG = 0x4e53454du;
static const char* const SRC = "NamedMutex";

union semun_arg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

void vx_LOG_CNamedMutex::LogDebugMessage_t(unsigned level, const char* format, ...)
{
    if (debug_log_level_t == 0 || level > debug_log_level_t)
        return;
    va_list ap;
    va_start(ap, format);
    VX_AppendDebugLine("jrn_debug_plock.log", format, ap);
    va_end(ap);
}

// Names shorter than 16 characters use each character: "ab" gives 37 * 97 + 98 = 3687. Longer
// names are sampled in steps of len / 8, so 20 characters use positions 0, 2, 4 up to 18. The cast
// through signed char gives bytes above 127 the same value where plain char is unsigned. Processes
// that computed different results would end up on different sets and lock files.
int vx_LOG_CNamedMutex::my_hashcode(const char* name)
{
    if (!name)
        return 0;
    size_t len = strlen(name);
    uint32_t h = 0;
    if (len < 16) {
        for (size_t i = 0; i < len; ++i)
            h = 37u * h + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(name[i])));
    } else {
        size_t skip = len / 8;
        for (size_t i = 0; i < len; i += skip)
            h = 39u * h + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(name[i])));
    }
    return static_cast<int>(h);
}

static bool id_is_valid(const char* id)
{
    size_t n = strlen(id);
    if (n == 0 || n > 13)
        return false;
    return strspn(id, vx_LOG_CNamedMutex::c_pszNamedSemaphoreValidChar) == n;
}

static int sem_op(int set_id, unsigned short num, short delta, short flags)
{
    struct sembuf op;
    op.sem_num = num;
    op.sem_op = delta;
    op.sem_flg = flags;
    return semop(set_id, &op, 1);
}

// Opens or creates the set of key once; returns the set id or -1 with errno set.
static int my_sem_open_once(key_t key, int mode, int maximum, int initial)
{
    int set_id = semget(key, 2, (mode & 0777) | IPC_CREAT | IPC_EXCL);
    if (set_id >= 0) {
        semun_arg arg;
        arg.val = 0;
        if (semctl(set_id, 0, SETVAL, arg) < 0)
            return -1;
        // The base of 5 has to be in place before the first semop below, because openers add
        // themselves as soon as they see that operation.
        arg.val = 5;
        if (semctl(set_id, 1, SETVAL, arg) < 0)
            return -1;
        // SETVAL leaves sem_otime at zero while semop sets it, so this step tells waiting openers
        // that the values are ready. It has no SEM_UNDO, otherwise the units would vanish when the
        // creator exits.
        if (sem_op(set_id, 0, static_cast<short>(maximum), 0) < 0)
            return -1;
        // SEM_UNDO makes the kernel take this unit back when the process ends, even after a crash,
        // so dead processes do not stay in the user count.
        if (sem_op(set_id, 1, 1, SEM_UNDO) < 0)
            return -1;
        for (int i = 0; i < maximum - initial; ++i)
            sem_op(set_id, 0, -1, SEM_UNDO | IPC_NOWAIT);
        vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d open new key %x, %d ok!\n", SRC, 822,
                                              static_cast<unsigned>(key), semctl(set_id, 1, GETVAL));
        return set_id;
    }
    if (errno != EEXIST)
        return -1;
    set_id = semget(key, 0, 0660);
    if (set_id < 0)
        return -1;
    // Wait until the creator has done its first operation on the set (about
    // ten seconds at most, polled in short steps).
    for (int reading = 0;; ++reading) {
        struct semid_ds ds;
        semun_arg arg;
        arg.buf = &ds;
        if (semctl(set_id, 0, IPC_STAT, arg) < 0)
            return -1;
        if (ds.sem_otime != 0)
            break;
        if (reading >= 100) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (sem_op(set_id, 1, 1, SEM_UNDO) < 0)
        return -1;
    vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d open exist key %x, %d ok!\n", SRC, 858,
                                          static_cast<unsigned>(key), semctl(set_id, 1, GETVAL));
    return set_id;
}

// A set removed by its last user while we open it is made again.
static int my_sem_open(key_t key, int mode, int maximum, int initial)
{
    for (int attempt = 0;; ++attempt) {
        int id = my_sem_open_once(key, mode, maximum, initial);
        // These errno values are the ones a vanished set can cause: ENOENT at the lookup, EIDRM or
        // EINVAL at a later step. Other errors return at once, and ten retries bound the loop.
        if (id >= 0 || !(errno == EINVAL || errno == EIDRM || errno == ENOENT) || attempt >= 10)
            return id;
    }
}

// Returns 3 for a bad argument, 4 when the cell cannot be allocated and 2 for later failures, with
// errno set. data->handle_cell is written only on success, and tc_nsem_close frees it.
unsigned tc_nsem_open(_vx_nsem_data* data, const char* id, int initial, int maximum, void* permissions)
{
    if (!data || !id)
        return 3;
    if (!id_is_valid(id) || maximum < 1 || maximum > 32767 || initial > maximum)
        return 3;
    my_sem_t** cell = new (std::nothrow) my_sem_t*;
    if (!cell)
        return 4;
    *cell = nullptr;
    strncpy(data->name, id, sizeof data->name - 1);
    data->name[sizeof data->name - 1] = '\0';
    int mode = permissions ? *static_cast<int*>(permissions) : 0660;
    key_t key = static_cast<key_t>(atoi(id));
    int set_id = my_sem_open(key, mode, maximum, initial);
    if (set_id < 0) {
        int e = errno;
        vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d open  key %x failed!errno %d\n", SRC, 883,
                                              static_cast<unsigned>(key), e);
        delete cell;
        errno = e;
        return 2;
    }
    my_sem_t* h = new (std::nothrow) my_sem_t;
    if (!h) {
        vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d malloc error!\n", SRC, 871);
        delete cell;
        errno = ENOMEM;
        return 2;
    }
    h->set_id = set_id;
    h->tag = SEM_TAG;
    *cell = h;
    data->handle_cell = cell;
    return 0;
}

// Frees the handle but does not touch the set: the unit added to semaphore 1 stays until the
// process ends or tc_nsem_destroy takes it. Clearing handle_cell makes a second close return 1.
unsigned tc_nsem_close(_vx_nsem_data* data)
{
    if (!data)
        return 3;
    if (!data->handle_cell || !*data->handle_cell)
        return 1;
    (*data->handle_cell)->tag = 0;
    delete *data->handle_cell;
    delete data->handle_cell;
    data->handle_cell = nullptr;
    return 0;
}

static my_sem_t* handle_of(_vx_nsem_data* data)
{
    if (!data->handle_cell || !*data->handle_cell || (*data->handle_cell)->tag != SEM_TAG)
        return nullptr;
    return *data->handle_cell;
}

static unsigned sem_call(_vx_nsem_data* data, short delta, short flags)
{
    if (!data)
        return 3;
    my_sem_t* h = handle_of(data);
    if (!h)
        return 1;
    if (sem_op(h->set_id, 0, delta, flags) < 0) {
        int e = errno;
        if (delta < 0)
            vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d lock  failed!errno %d\n", SRC, 1002, e);
        else
            vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d unlock   failed!errno %d\n", SRC, 980, e);
        errno = e;
        return 2;
    }
    return 0;
}

// With SEM_UNDO the kernel gives the unit back if the holder dies, so the lock does not stay
// taken. The post needs the flag too: its +1 cancels the recorded -1, leaving nothing to undo at
// exit.
unsigned tc_nsem_wait(_vx_nsem_data* data) { return sem_call(data, -1, SEM_UNDO); }
unsigned tc_nsem_post(_vx_nsem_data* data) { return sem_call(data, 1, SEM_UNDO); }
unsigned tc_nsem_trywait(_vx_nsem_data* data) { return sem_call(data, -1, SEM_UNDO | IPC_NOWAIT); }

unsigned tc_nsem_destroy(const char* id)
{
    if (!id || !id_is_valid(id))
        return 3;
    key_t key = static_cast<key_t>(atoi(id));
    int set_id = semget(key, 1, 0660);
    if (set_id < 0)
        return 2;
    // The caller's own unit goes first, so a count still above 5 belongs to others. With two users
    // that opened once each, 7 falls to 6 and the set stays; with one, 6 falls to 5 and the set is
    // removed.
    if (sem_op(set_id, 1, -1, SEM_UNDO) < 0)
        return 2;
    int value = semctl(set_id, 1, GETVAL);
    if (value < 0)
        return 2;
    if (value > 5) {
        vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d other process use %x, %d ok!\n", SRC, 953,
                                              static_cast<unsigned>(key), value);
        return 2;
    }
    if (semctl(set_id, 0, IPC_RMID) < 0)
        return 2;
    vx_LOG_CNamedMutex::LogDebugMessage_t(2, "%s:%d rm key %x, %d ok!\n", SRC, 960, static_cast<unsigned>(key),
                                          value);
    return 0;
}

vx_LOG_CNamedMutex::vx_LOG_CNamedMutex(const char* name, void* permissions)
    : kind_(kind_semaphore), ok_(false), record_(nullptr), file_lock_(nullptr), open_errno_(0), mode_(0660)
{
    if (permissions)
        mode_ = *static_cast<int*>(permissions);
    record_ = new (std::nothrow) _vx_nmutex_record;
    if (!record_) {
        open_errno_ = ENOMEM;
        return;
    }
    memset(record_, 0, sizeof *record_);
    record_->data = new (std::nothrow) _vx_nsem_data;
    if (!record_->data) {
        open_errno_ = ENOMEM;
        return;
    }
    memset(record_->data, 0, sizeof *record_->data);
    snprintf(record_->id, sizeof record_->id, "%d", my_hashcode(name));
    unsigned rc = tc_nsem_open(record_->data, record_->id, 1, 1, &mode_);
    // Argument errors return without setting errno, so a zero errno becomes EINVAL.
    if (rc != 0)
        open_errno_ = errno ? errno : EINVAL;
    ok_ = rc == 0;
}

vx_LOG_CNamedMutex::vx_LOG_CNamedMutex(const char* name, int kind)
    : kind_(kind), ok_(false), record_(nullptr), file_lock_(nullptr), open_errno_(0), mode_(0660)
{
    if (kind != kind_file_lock) {
        open_errno_ = EINVAL;
        return;
    }
    file_lock_ = new (std::nothrow) vx_LOG_CFileLock(name);
    if (!file_lock_) {
        open_errno_ = ENOMEM;
        return;
    }
    ok_ = file_lock_->get_fd() != -1;
    if (!ok_)
        open_errno_ = file_lock_->get_open_errno();
}

vx_LOG_CNamedMutex::~vx_LOG_CNamedMutex()
{
    if (record_) {
        if (ok_ && record_->data)
            tc_nsem_close(record_->data);
        delete record_->data;
        delete record_;
    }
    if (file_lock_) {
        if (ok_)
            file_lock_->close();
        delete file_lock_;
    }
}

// The set was removed under us: open (or create) it again by its key.
unsigned vx_LOG_CNamedMutex::_reopen()
{
    // The old handle is freed first, since a successful open overwrites handle_cell. A failed open
    // clears ok_, so later calls return 1 without using a handle.
    tc_nsem_close(record_->data);
    unsigned rc = tc_nsem_open(record_->data, record_->id, 1, 1, &mode_);
    ok_ = rc == 0;
    return rc;
}

static bool set_was_removed(int e)
{
    return e == EIDRM || e == EINVAL;
}

// A waiter that loses its set opens the new one and waits again, with at most three reopens before
// the error is returned. The file lock kind passes on the value of lock(), where 1 means locked;
// the semaphore kind returns 0 when locked.
unsigned vx_LOG_CNamedMutex::Wait()
{
    if (!ok_)
        return 1;
    if (kind_ == kind_file_lock)
        return static_cast<unsigned>(file_lock_->lock());
    for (int attempt = 0;; ++attempt) {
        unsigned rc = tc_nsem_wait(record_->data);
        if (rc != 2 || !set_was_removed(errno) || attempt >= 3)
            return rc;
        if (_reopen() != 0)
            return 2;
    }
}

// The file lock kind returns 3 without trying. A semaphore held by someone else gives 2 at once,
// because EAGAIN does not count as a removed set.
unsigned vx_LOG_CNamedMutex::TryWait()
{
    if (!ok_)
        return 1;
    if (kind_ == kind_file_lock)
        return 3;
    for (int attempt = 0;; ++attempt) {
        unsigned rc = tc_nsem_trywait(record_->data);
        if (rc != 2 || !set_was_removed(errno) || attempt >= 3)
            return rc;
        if (_reopen() != 0)
            return 2;
    }
}

unsigned vx_LOG_CNamedMutex::Release()
{
    if (!ok_)
        return 1;
    if (kind_ == kind_file_lock)
        return static_cast<unsigned>(file_lock_->unlock());
    // After a reopen nothing is posted: the new set already has its one unit, and a second would
    // admit two holders.
    unsigned rc = tc_nsem_post(record_->data);
    if (rc == 2 && set_was_removed(errno)) {
        // The lock held went away with the old set; a new set starts free.
        return _reopen() == 0 ? 0 : 2;
    }
    return rc;
}

unsigned vx_LOG_CNamedMutex::Destroy(const char* name)
{
    if (kind_ == kind_file_lock)
        return 1;
    char id[16];
    snprintf(id, sizeof id, "%d", my_hashcode(name));
    return tc_nsem_destroy(id);
}

const char* vx_LOG_CNamedMutex::GetID() const
{
    if (kind_ == kind_file_lock || !ok_ || !record_)
        return "";
    return record_->id;
}

vx_LOG_CFileLock::vx_LOG_CFileLock(const char* name) : fd_(-1), open_errno_(0)
{
    memset(&lock_request_, 0, sizeof lock_request_);
    lock_request_.l_type = F_WRLCK;
    lock_request_.l_whence = SEEK_SET;
    lock_request_.l_start = 0;
    lock_request_.l_len = 0;
    unlock_request_ = lock_request_;
    unlock_request_.l_type = F_UNLCK;
    snprintf(path_, sizeof path_, "%s/.jrnflock%x", "/tmp",
             static_cast<unsigned>(vx_LOG_CNamedMutex::my_hashcode(name)));
    // The name is predictable: never follow a planted link, never truncate,
    // and use only a regular file of our own.
    int fd = ::open(path_, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        open_errno_ = errno;
        return;
    }
    struct stat st;
    // fstat examines the descriptor just opened, so a later change of the path cannot affect the
    // check. fd_ is set only after it passes, and lock() and unlock() return 0 while fd_ is -1.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        open_errno_ = EACCES;
        return;
    }
    fd_ = fd;
}

vx_LOG_CFileLock::~vx_LOG_CFileLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Blocks until the lock is granted. The lock belongs to the process, so it does not hold back
// other threads of the same process.
int vx_LOG_CFileLock::lock()
{
    return fd_ >= 0 && fcntl(fd_, F_SETLKW, &lock_request_) == 0 ? 1 : 0;
}

int vx_LOG_CFileLock::unlock()
{
    return fd_ >= 0 && fcntl(fd_, F_SETLKW, &unlock_request_) == 0 ? 1 : 0;
}

// Setting fd_ to -1 keeps the destructor from closing the number again after it may have been
// given to another file.
int vx_LOG_CFileLock::close()
{
    int rc = fd_ >= 0 ? ::close(fd_) : -1;
    fd_ = -1;
    return rc;
}

int vx_LOG_CFileLock::unlink()
{
    return ::unlink(path_);
}

// Locks through a stream the caller keeps open. The stream's buffer is not flushed here, so data
// still in it is not yet visible to the next holder.
static int whole_file_lock(FILE* stream, short type)
{
    if (!stream)
        return 0;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fileno(stream), F_SETLKW, &fl) == 0 ? 1 : 0;
}

int vx_LOG_CFileLock::lockfile(FILE* stream) { return whole_file_lock(stream, F_WRLCK); }
int vx_LOG_CFileLock::unlockfile(FILE* stream) { return whole_file_lock(stream, F_UNLCK); }
