/* Server statistics of the mail scanner (facility "Mail") and the daily
 * KIVOSTATS document of this server in kvvlog.nsf. */
#ifndef KVSTATS_H
#define KVSTATS_H

#include <stdint.h>

#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_STAT_FACILITY "Mail"
#define KIVO_STAT_COUNT 14
extern const char* const KivoStatNames[KIVO_STAT_COUNT];

void KIVO_Stats_Add_doc(void);
void KIVO_Stats_Add_file(void);
void KIVO_Stats_Add_file_size(uint32_t bytes);
void KIVO_Stats_Add_infected_mail(void);
void KIVO_Stats_Add_infected_file(void);
void KIVO_Stats_Add_uncleaned_file(void);
void KIVO_Stats_Add_blocked_mails(void);
void KIVO_Stats_Add_quarantined_file(void);
void KIVO_Stats_Add_deleteded_file(void);
void KIVO_Stats_Add_macrostrip(void);
void KIVO_Stats_Add_mailsize(uint32_t bytes);
void KIVO_Stats_Add_all_mailsize(uint32_t bytes);

void KIVO_init_vxmstats(void);
void KIVO_write_stat(void);

#ifdef __cplusplus
}
#endif

#endif
