// The process-wide state of the agent program (see agentmain.h).
#include "agentmain.h"

// Never destroyed: the monitor thread reads it until the process is gone.
std::string &g_strWorkingPath = *new std::string;
std::string g_stragentmainPath;
int32_t hLockFile = -1;
char DM_host[1024] = "";
std::string HXL_host = "127.0.0.1";
int32_t HXL_port = 0;
int32_t MAX_SECURITY_LEVEL = 5;
int32_t INIT_ERROR_DELAY = 20;
std::atomic<int32_t> g_bStopProduct{0};
std::atomic<int32_t> g_bIsProductServiceStart{0};
int32_t g_bIsProcessAttach = 0;
int32_t g_bIsProcessAttachWithLogon = 0;
std::atomic<int32_t> g_service_status{0};
std::atomic<int> g_reconnect_gen{0};
std::mutex g_dmhost_mutex;
