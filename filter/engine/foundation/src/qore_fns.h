// The engine functions the foundation binds, typed by the engine's header.
#ifndef FX_QORE_FNS_H
#define FX_QORE_FNS_H

#include "fx/fx_qore.h"
#include "qore.h"

// X is applied to each name, so one list can produce fields or other per-function code. A name
// added here also becomes a member of Fns.
#define FX_QR_FNS(X) \
  X(QRInit) X(QRQuit) X(QRGetQRCInfo) X(QRSetPatternPath) X(QRReadVirusPattern) X(QROpenResource) \
  X(QRCloseResource) X(QRScanResource) X(QRSetProcessFileCallBackFunc) X(QRSetPreExtractArchFunc) \
  X(QRSetExtractArchiveFlag) X(QRSetProcessAllFileFlag) X(QRSetProcessAllFileInArcFlag) X(QRSetDecompressLayer) \
  X(QRSetExtractFileSizeLimit) X(QRSetExtractFileCountLimit) X(QRSetExtractPath) X(QRSetKeepDecompressFileFlag) \
  X(QRSetTempPath) X(QRRemoveAllTempFile) X(QRDataType) X(QRDataTypeFD)

struct CQoreWrapper::Fns {
// The pointer type comes from the engine's own declaration, so a changed signature shows up when
// compiling. Pointers start null.
#define FX_QR_FIELD(name) decltype(&::name) name = nullptr;
  FX_QR_FNS(FX_QR_FIELD)
#undef FX_QR_FIELD
};

#endif
