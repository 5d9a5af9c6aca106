/* How many bytes of converted text fit a size limit without splitting a
 * character of the output charset or a CR LF pair. */
#ifndef DXCOMM_DMC_CUTSTR_H
#define DXCOMM_DMC_CUTSTR_H

#ifdef __cplusplus
extern "C" {
#endif

int CutStr(const char *text, int length, int limit, const char *charset);

#ifdef __cplusplus
}
#endif

#endif
