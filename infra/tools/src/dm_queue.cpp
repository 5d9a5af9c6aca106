#include "dmlite/dm_queue.h"

#include <cstring>

#include "dmlite/dm_settings.h"
#include "dmlite/dm_util.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

CRecvData::~CRecvData() {
  if (sender) MR_freeToken(sender);
  if (request) NBX_freeMsgbuf(request);
  if (senderText) vx_mp_free(senderText);
  if (reply) NBX_freeMsgbuf(reply);
}

CDMEvent::~CDMEvent() {
  if (logFlag) {
    dm_ftime(&endTime);
    double took = endTime - startTime, res = reserved2 - reserved1;
    switch (kind) {
      case kMessage:
        DM_DEBUG(0, " --<Q%i.%i> Message [%u]: process_Time=[%8.3f],[%8.3f]", queueId, sequence,
                 message ? static_cast<unsigned>(message->type) : 0u, took, res);
        break;
      case kExit:
        DM_DEBUG(0, " --<Q%i.%i> Exit: process_Time=[%8.3f],[%8.3f]", queueId, sequence, took, res);
        break;
      default:
        DM_DEBUG(0, " --<Error:Q%i.%i> Unknown_Event (%i): process_Time=[%8.3f],[%8.3f]", queueId, sequence, kind,
                 took, res);
    }
  }
  delete message;
}

void freeDMEvent(CDMEvent* event) {
  if (!event) return;
  dm_ftime(&event->startTime);
  event->queueId = 0;
  event->sequence = 0;
  delete event;
}

CDM_Queue::CDM_Queue(const char* name, int queueId, int capacity, size_t elementSize)
    : id_(queueId), slots_((capacity < 1 ? 1 : capacity) + 1), elemSize_(elementSize) {
  std::memset(name_, 0, sizeof name_);
  if (name) std::strncpy(name_, name, sizeof name_ - 1);
  ring_ = new unsigned char[static_cast<size_t>(slots_) * elemSize_]();
  sem_ = new OS::CSemaphore(0, static_cast<unsigned>(slots_ - 1));
}

CDM_Queue::~CDM_Queue() {
  read_ = write_ = puts_ = gets_ = 0;
  delete[] ring_;
  delete sem_;
}

int CDM_Queue::size() const { return (slots_ - read_ + write_) % slots_; }
bool CDM_Queue::isEmpty() const { return read_ == write_; }

bool CDM_Queue::putQueueObject(CDMEvent** event) {
  OS::CCriticalSectionSentry s(cs_);
  if (size() == slots_ - 1) return false;
  if (event && *event) {
    (*event)->queueId = id_;
    (*event)->sequence = puts_;
  }
  std::memcpy(ring_ + static_cast<size_t>(write_) * elemSize_, event, elemSize_);
  write_ = (write_ + 1) % slots_;
  ++puts_;
  sem_->Post();
  return true;
}

bool CDM_Queue::getQueueObject(CDMEvent** out, int* sizeBefore, int* sizeAfter) {
  sem_->Wait();
  OS::CCriticalSectionSentry s(cs_);
  if (sizeBefore) *sizeBefore = size();
  if (isEmpty()) return false;
  std::memcpy(out, ring_ + static_cast<size_t>(read_) * elemSize_, elemSize_);
  read_ = (read_ + 1) % slots_;
  if (sizeAfter) *sizeAfter = size();
  ++gets_;
  return true;
}

int CDM_Queue::getQueueObjectNo() {
  OS::CCriticalSectionSentry s(cs_);
  return size();
}

int CDM_Queue::getJobDoneNo() {
  OS::CCriticalSectionSentry s(cs_);
  return gets_;
}
