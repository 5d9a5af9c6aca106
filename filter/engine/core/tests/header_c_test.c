/* The public header compiled as C: its layouts as a C host sees them. */
#include <stddef.h>

#include "fx_core.h"

int fx_header_c_layout(int which) {
  switch (which) {
    case 0: return (int)sizeof(tagFxSGlobalSettingInfo);
    case 1: return (int)sizeof(tagFxSPairLink);
    case 2: return (int)sizeof(tagFxSStr2PairLink);
    case 3: return (int)offsetof(tagFxSStr2PairLink, param);
    case 4: return (int)sizeof(tagFxUuidStruc);
    case 5: return (int)offsetof(tagFxSGlobalSettingInfo, szNotifyExpression);
    case 6: return (int)sizeof(tagFxSActionInfo);
    default: return -1;
  }
}
