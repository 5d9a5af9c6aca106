/* The document kit's text interface: takes the text out of office documents
 * by handing them to the filter libraries found beside this library. */
#ifndef DXTXIF_H
#define DXTXIF_H

#include <stdint.h>

#include "dxcomm/dmc_ole2.h"
#include "dxcomm/dmc_prop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Deepest nesting of embedded objects taken apart; deeper ones give 4001. */
#define DXTXIF_MAX_NESTING 20

/* Text of the document at input into a new file at output. 0 text written,
 * 3005 size limit reached (output kept), 22 not a compound file, 23 input
 * not readable, 3003 no filter reads the document, else the filter's code. */
int DMC_GetText_V3(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats);

/* Text of an embedded object's open storage appended to the filter's open
 * output. 0 text written, 3005 size limit, 4004 no text, 4001 no filter
 * reads the object (or nesting too deep), else the filter's code. */
int DMC_GetOleText(DMC_2OLEHANDLE *storage, intptr_t output, DMC_TXOPTIONS *options, DMC_TXCONTEXT *context);

/* A new private temporary file's name (at most 255 characters) into name,
 * which holds 260 bytes; also kept at the start of the context. 0 or 22. */
int Fen2Name(DMC_TXCONTEXT *context, char *name);

#ifdef __cplusplus
}
#endif

#endif
