/* The installer's process-wide settings and the steps its files share. */
#ifndef NBX_SETUP_H
#define NBX_SETUP_H

#include <string>

#include "nbx_shared.h"

namespace nbx {

// The longest option or environment value the installer takes.
const size_t kMaxValue = 1023;

struct Settings {
  std::string installPath = "/opt/orvane/NBX";
  std::string cfgFile;
  std::string dbglogPath;
  std::string siteKeyFile;
  bool force = false;
  bool startPL = true;
  int addressType = 0;
  bool standalone = false;
  bool silent = false;
  int jobId = 0;
  bool oldGeneration = false;
  // Paths of the older layout and of the backup (environment can move them).
  std::string backupDir = "/opt/orvane/NBXBackup";
  std::string oldCfgFile = "/opt/NBX/NBX.cfg";
  std::string oldHome = "/opt/orvane/NBX";
};

extern Settings g;

// Configuration seeding: 0 or 25.
int setInstallCfg();
int setHostID();
int getFreePort(unsigned short& first, unsigned short& second);
int checkPortStatus(unsigned short port);
int getIPList(int max, unsigned int* addrs, int* count);
int isGetServerIpList(std::string& name, std::string& list);
int checkIpOrInternetHostname(const char* text);

// Key and certificate files: 0 or -1; the pass phrase is returned in pass.
int createSSLFiles(const char* keyFile, const char* pubFile, const char* certFile, std::string& pass);

// Package copy, backup and upgrade.
int copyNBXPackage(int mode);
int updateNBX();

}  // namespace nbx

#endif
