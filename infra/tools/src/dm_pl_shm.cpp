#include "dmlite/dm_pl_shm.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>

DM_PL_shm::DM_PL_shm(int key, bool creator) : creator_(creator) {
  error_[0] = '\0';
  id_ = shmget(static_cast<key_t>(key), 8, creator ? (IPC_CREAT | IPC_EXCL | 0644) : 0644);
  if (id_ < 0) {
    std::snprintf(error_, sizeof error_, "shmget() failed: %s", std::strerror(errno));
    id_ = -1;
    return;
  }
  void* a = shmat(id_, nullptr, 0);
  if (a == reinterpret_cast<void*>(-1)) {
    std::snprintf(error_, sizeof error_, "shmat() failed: %s", std::strerror(errno));
    if (creator_) shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
    return;
  }
  addr_ = static_cast<volatile int*>(a);
  if (creator_) {
    addr_[0] = 0;
    addr_[1] = 0;
  }
}

DM_PL_shm::~DM_PL_shm() {
  if (addr_) shmdt(const_cast<int*>(addr_));
  addr_ = nullptr;
  if (creator_ && id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
}

void DM_PL_shm::forceClean() {
  if (addr_) shmdt(const_cast<int*>(addr_));
  addr_ = nullptr;
  if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  id_ = -1;
}

int DM_PL_shm::getCommand() const { return addr_ ? __atomic_load_n(&addr_[0], __ATOMIC_SEQ_CST) : -1000; }
void DM_PL_shm::setCommand(int command) {
  if (addr_) __atomic_store_n(&addr_[0], command, __ATOMIC_SEQ_CST);
}
int DM_PL_shm::getStatus() const { return addr_ ? __atomic_load_n(&addr_[1], __ATOMIC_SEQ_CST) : -1000; }
void DM_PL_shm::setStatus(int status) {
  if (addr_) __atomic_store_n(&addr_[1], status, __ATOMIC_SEQ_CST);
}
