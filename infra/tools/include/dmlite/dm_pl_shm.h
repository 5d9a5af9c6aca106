// The 8-byte shared command word between the DM server and its service
// plug-in: command (1 = stop) and the server's status word. Key: the
// server's process id; only the server creates it.
#pragma once

class DM_PL_shm {
 public:
  DM_PL_shm(int key, bool creator);
  ~DM_PL_shm();
  DM_PL_shm(const DM_PL_shm&) = delete;
  DM_PL_shm& operator=(const DM_PL_shm&) = delete;

  bool attached() const { return addr_ != nullptr; }
  int getCommand() const;
  void setCommand(int command);
  int getStatus() const;
  void setStatus(int status);
  const char* errorText() const { return error_; }
  void clearError() { error_[0] = '\0'; }
  // Detaches and removes the segment whoever created it.
  void forceClean();

 private:
  volatile int* addr_ = nullptr;
  char error_[512];
  bool creator_;
  int id_ = -1;
};

enum {
  NBXPL_SERVICE_ALIVE = -2001,
  NBXPL_SERVICE_STOP = -2002,
  NBXPL_SERVICE_PROBE = -2003,
  NBXPL_SERVICE_STARTING = -2004,
};
