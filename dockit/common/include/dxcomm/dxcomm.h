/* The document kit's base library. */
#ifndef DXCOMM_DXCOMM_H
#define DXCOMM_DXCOMM_H

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_cutstr.h"
#include "dxcomm/dmc_ole2.h"
#include "dxcomm/dmc_prop.h"
#include "dxcomm/dmc_ucs2.h"

#endif
