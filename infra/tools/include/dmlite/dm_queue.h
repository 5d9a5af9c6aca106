// The DM server's bounded event queue and the events it carries from the
// receive thread to the workers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dmlite/dm_os.h"

struct MsgbufDesc;
struct _token_in;
struct _vx_handle_in;

// One received message; owns everything it points to except the reply handle.
struct CRecvData {
  CRecvData() = default;
  ~CRecvData();
  CRecvData(const CRecvData&) = delete;
  CRecvData& operator=(const CRecvData&) = delete;

  uint16_t security = 0;
  uint16_t type = 0;
  uint16_t version = 0;
  MsgbufDesc* request = nullptr;
  _token_in* sender = nullptr;
  _vx_handle_in* handle = nullptr;  // null when the sender expects no reply
  char* senderText = nullptr;
  MsgbufDesc* reply = nullptr;
};

class CDMEvent {
 public:
  enum { kMessage = 1, kExit = 9 };
  explicit CDMEvent(int kind, CRecvData* message = nullptr) : kind(kind), message(message) {}
  ~CDMEvent();
  CDMEvent(const CDMEvent&) = delete;
  CDMEvent& operator=(const CDMEvent&) = delete;

  int logFlag = 1;
  int kind;
  int queueId = -1;
  int sequence = 0;
  double startTime = 0.0;
  double endTime = 0.0;
  double reserved1 = 0.0;
  double reserved2 = 0.0;
  CRecvData* message;
};

// Releases an event that was never queued (its timing line shows Q0.0).
void freeDMEvent(CDMEvent* event);

class CDM_Queue {
 public:
  CDM_Queue(const char* name, int queueId, int capacity, size_t elementSize);
  ~CDM_Queue();
  CDM_Queue(const CDM_Queue&) = delete;
  CDM_Queue& operator=(const CDM_Queue&) = delete;

  int size() const;
  bool isEmpty() const;
  // False at once when full; the event is then unchanged.
  bool putQueueObject(CDMEvent** event);
  // Blocks until an element is there.
  bool getQueueObject(CDMEvent** out, int* sizeBefore, int* sizeAfter);
  int getQueueObjectNo();
  int getJobDoneNo();
  const char* name() const { return name_; }

 private:
  OS::CCriticalSection cs_;
  OS::CSemaphore* sem_;
  char name_[33];
  int id_;
  int slots_;
  size_t elemSize_;
  unsigned char* ring_;
  int read_ = 0;
  int write_ = 0;
  int puts_ = 0;
  int gets_ = 0;
};
