// The adapter's one record of product identity, versions and scan states.
// Writers publish a filled copy under the lock; readers work on a copy.
#include <string.h>

#include "entproduct.h"

namespace {
pthread_mutex_t g_infoLock = PTHREAD_MUTEX_INITIALIZER;

ProductInfo &record() {
  static ProductInfo info = [] {
    ProductInfo i;
    memset(&i, 0, sizeof i);
    i.productType = 2;
    i.productLanguage = SLF_LANGUAGE_ENGLISH_US;
    i.platform = 5;
    i.webPort = 80;
    i.engineType = 65536;
    return i;
  }();
  return info;
}

// The accessors hand out texts of the calling thread's own copy.
thread_local ProductInfo t_copy;


template <size_t N>
const wchar_t *text(wchar_t (ProductInfo::*f)[N]) {
  ProductInfoRead(&t_copy);
  const wchar_t *s = t_copy.*f;
  return *s ? s : nullptr;
}
}  // namespace

extern "C" void ProductInfoRead(ProductInfo *out) {
  if (!out) return;
  pthread_mutex_lock(&g_infoLock);
  memcpy(out, &record(), sizeof *out);
  pthread_mutex_unlock(&g_infoLock);
}

extern "C" void ProductInfoPublish(const ProductInfo *in) {
  if (!in) return;
  pthread_mutex_lock(&g_infoLock);
  memcpy(&record(), in, sizeof *in);
  pthread_mutex_unlock(&g_infoLock);
}

extern "C" const wchar_t *KIVOInfoGetProductVersion(void) { return text(&ProductInfo::productVersion); }
extern "C" const wchar_t *KIVOInfoGetSerialNumber(void) { return text(&ProductInfo::serialNumber); }
extern "C" const wchar_t *KIVOInfoGetSetupTime(void) { return text(&ProductInfo::setupTime); }
extern "C" const wchar_t *KIVOInfoGetPatternVersion(void) { return text(&ProductInfo::patternVersion); }
extern "C" const wchar_t *KIVOInfoGetPatternInternalVersion(void) { return text(&ProductInfo::internalPatternVersion); }
extern "C" const wchar_t *KIVOInfoGetPatternLastUpdateTime(void) { return text(&ProductInfo::patternLastUpdate); }
extern "C" const wchar_t *KIVOInfoGetSPAMDbBodyVersion(void) { return text(&ProductInfo::spamBodyVersion); }
extern "C" const wchar_t *KIVOInfoGetSPAMDbBodyLastUpdateTime(void) { return text(&ProductInfo::spamBodyLastUpdate); }
extern "C" const wchar_t *KIVOInfoGetSPAMDbHeaderVersion(void) { return text(&ProductInfo::spamHeaderVersion); }
extern "C" const wchar_t *KIVOInfoGetSPAMDbHeaderLastUpdateTime(void) {
  return text(&ProductInfo::spamHeaderLastUpdate);
}
extern "C" const wchar_t *KIVOInfoGetEngineVersion(void) { return text(&ProductInfo::engineVersionText); }
extern "C" const wchar_t *KIVOInfoGetEngineLastUpdateTime(void) { return text(&ProductInfo::engineLastUpdate); }
extern "C" const wchar_t *KIVOInfoGetRecordingStartTime(void) { return text(&ProductInfo::recordingStartTime); }

extern "C" int KIVOInfoGetRealTimeScanStatus(void) {
  ProductInfo i;
  ProductInfoRead(&i);
  bool on = (i.mailScanEnabled && i.mailTaskRunning) || (i.replicationScanEnabled && i.replicationTaskRunning);
  return on ? 1 : 2;
}
