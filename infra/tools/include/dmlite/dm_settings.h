// Process-wide settings of the DM server, read once from NBX.cfg, and its
// debug log (console, file, both or neither).
#pragma once
#include <cstdint>

extern int __bDebugMsg;
extern int __bDebugLog;
extern char __szDMDir[256];
extern char __szDebugLogDir[256];
extern char __szDebugLogFile[256];
extern uint16_t __u2HXL_Inner_Port;
extern char __szHXL_Host[513];
extern int __bCGI_Query_Authen_Off;
extern int __bSC_Attach_Authen_Off;
extern char __szQuery_Attach_Authen_ID[33];
extern char __szQuery_Attach_Authen_PWD[101];
extern uint16_t __u2MaxSL;
extern int __i4Max_SC_No;
extern int __i4Fast_Queue_Thread_No;
extern int __i4Fast_Queue_Size;

bool read_NBX_Config_File();
void debugMsg(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void enableDebugMsg(int on);
void enableDebugFile(int on);
int getSecurityLevel();

#define DM_DEBUG(level, ...) debugMsg((level), __FILE__, __LINE__, __VA_ARGS__)
