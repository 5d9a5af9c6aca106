// Seeding NBX.cfg for a fresh installation (and for one adopted from the
// older layout): the relay's ports and host id, its key and certificate, the
// installation's GUID, directories and the key files of the string encryption
// and the sealing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fx/dm_crypt.h"
#include "fx/dm_guid.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_maint.h"
#include "nbx/nbx_seal.h"
#include "nbx_setup.h"

namespace nbx {

namespace {

// Logs the caller's text on failure and leaves the return code to the caller, as setHostID needs
// -1 where setInstallCfg needs 25.
bool setCfg(const char* key, const std::string& value, const char* failMsg) {
  if (NBX_setCfgData(key, value.c_str()) != 0) {
    NBXLOG(failMsg);
    return false;
  }
  return true;
}

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool fileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Entries a site key file may give: the sealing's and the relay digest's.
const char* const kSiteKeys[] = {"K1", "K2", "K3", "IV3", "DigestPassword", "E2EDigestK1", "E2EDigestK2",
                                 "E2EDigestK3"};

// Copies the known entries of the site key file into a private file of the
// installation; the rest of the site file stays where it is.
bool writeSiteKeys(const std::string& site, const std::string& out) {
  // Checked as a whole before anything is copied. The separate existence test refuses an absent
  // file whatever the loader returns for it.
  if (PL_loadSealKeys(site.c_str()) != 0 || !fileExists(site)) {
    NBXLOGA("Bad site key file:", site.c_str());
    return false;
  }
  std::string text;
  for (const char* k : kSiteKeys) {
    char buf[1024];
    // Passed by address, so it is set to the full buffer size again for each key.
    unsigned short len = sizeof buf;
    int rc = NBX_getCfgDataEx(site.c_str(), k, buf, &len);
    // A site may give just some of the entries, so an absent one is skipped; any other error
    // rejects the whole file.
    if (rc == NBX_CFG_KEY_MISSING) continue;
    if (rc != 0) {
      NBXLOGA("Bad site key file:", site.c_str());
      return false;
    }
    text += std::string(k) + "=" + buf + "\n";
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is not
    // read again.
    OPENSSL_cleanse(buf, sizeof buf);
  }
  std::string tmp = out + ".new";
  unlink(tmp.c_str());
  // After the unlink, O_EXCL guarantees a newly made file, with mode 0600 from its first moment;
  // fchmod then undoes what the umask may have removed. Data is synced before the rename, so out
  // names either its former content or the complete new one. A short write counts as failure.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
            write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  // close stands first in the expression so that it also runs when ok is already false; the other
  // way round would leak the descriptor.
  if (fd >= 0) ok = close(fd) == 0 && ok;
  OPENSSL_cleanse(&text[0], text.size());
  ok = ok && rename(tmp.c_str(), out.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    NBXLOGA("Failed to write key file", out.c_str());
  }
  return ok;
}

// The installation's key file (a random string-encryption key) and the
// sealing keys; both are kept when NBX.cfg already names usable ones.
bool setupKeyFiles() {
  std::string crypt;
  // Tries three sources in order: the file NBX.cfg names, nbx.key in the install directory, and a
  // newly created key. The configuration entry is written only once a key has loaded.
  if (!nbxs::cfgGet("CryptKeyFile", crypt) || crypt.empty() || dm_loadCryptKey(crypt.c_str()) != 0) {
    crypt = g.installPath + "/nbx.key";
    if (dm_loadCryptKey(crypt.c_str()) != 0) {
      if (fileExists(crypt)) {
        // Never replace a key others' stored values may depend on.
        NBXLOGA("Unusable key file, not replaced:", crypt.c_str());
        return false;
      }
      // The new file is loaded right away, which proves it readable and puts the key in use for
      // the rest of the run.
      if (dm_createCryptKeyFile(crypt.c_str()) != 0 || dm_loadCryptKey(crypt.c_str()) != 0) {
        NBXLOGA("Failed to write key file", crypt.c_str());
        return false;
      }
    }
    if (!setCfg("CryptKeyFile", crypt, "NBX_setCfgData failed to set CryptKeyFile data!")) return false;
  }
  std::string seal;
  // A site key file given on the command line wins over a SealKeyFile entry already configured,
  // and its private copy replaces an earlier nbxsite.key.
  if (!g.siteKeyFile.empty()) {
    seal = g.installPath + "/nbxsite.key";
    if (!writeSiteKeys(g.siteKeyFile, seal)) return false;
  } else if (!nbxs::cfgGet("SealKeyFile", seal) || seal.empty()) {
    // No sealing entries in it: the built-in keys apply, as peers expect.
    seal = crypt;
  }
  if (!setCfg("SealKeyFile", seal, "NBX_setCfgData failed to set SealKeyFile data!")) return false;
  if (PL_loadSealKeys(seal.c_str()) != 0) {
    NBXLOGA("Bad seal key file:", seal.c_str());
    return false;
  }
  return true;
}

}  // namespace

int checkIpOrInternetHostname(const char* text) {
  if (!text || !*text) return 0;
  size_t n = strlen(text);
  int dots = 0;
  bool malformed = false, numeric = true;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '.') {
      ++dots;
      if (i == 0 || i == n - 1 || text[i + 1] == '.') malformed = true;
    } else if (c < '0' || c > '9') {
      numeric = false;
    }
  }
  if (dots == 0 || malformed) return -1;
  if (numeric && dots == 3) return 1;
  return 2;
}

// Returns the number of IPv4 addresses found, 0 meaning failure. The list joins them with ";", and
// name ends up as the resolver's canonical name if it supplies one.
int isGetServerIpList(std::string& name, std::string& list) {
  char host[1024] = {};
  list.clear();
  // One byte is held back because gethostname need not terminate a name it had to cut; the zeroed
  // buffer then supplies the end.
  if (gethostname(host, sizeof host - 1) != 0) return 0;
  name = host;
  if (checkIpOrInternetHostname(host) == 1) {
    list = host;
    return 1;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would return the same address once for each type, and the
  // list would hold duplicates.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
  // The canonical name is set on the first result only, so it is read before the loop.
  if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
  int count = 0;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const unsigned char* b =
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr);
    char t[32];
    snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    if (count) list += ";";
    list += t;
    ++count;
  }
  freeaddrinfo(res);
  if (list.size() > 1023) list.resize(1023);
  return count;
}

// Gives -101 for a null pointer and -1 for a system failure. Success may still mean a count of 0.
// The addresses stay in network byte order, which lets setHostID print them byte by byte.
int getIPList(int max, unsigned int* addrs, int* count) {
  if (!addrs || !count) return -101;
  *count = 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ifreq reqs[32];
  struct ifconf ifc = {};
  ifc.ifc_len = sizeof reqs;
  ifc.ifc_req = reqs;
  if (ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
    close(fd);
    return -1;
  }
  // The kernel has replaced ifc_len with the number of bytes it filled in, so the division gives
  // the number of interfaces returned, at most the 32 that fit into reqs.
  int n = ifc.ifc_len / int(sizeof(struct ifreq));
  for (int i = 0; i < n && *count < max; ++i) {
    if (reqs[i].ifr_addr.sa_family != AF_INET) continue;
    // The flags share a union with the address inside ifreq, so the query runs on a copy; on
    // reqs[i] itself it would overwrite the address read below.
    struct ifreq fr = reqs[i];
    if (ioctl(fd, SIOCGIFFLAGS, &fr) != 0) continue;
    // A loopback address would lead a peer back to itself, so it must not end up in the host id.
    if (fr.ifr_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) continue;
    struct sockaddr_in sin;
    memcpy(&sin, &reqs[i].ifr_addr, sizeof sin);
    addrs[(*count)++] = sin.sin_addr.s_addr;
  }
  close(fd);
  return 0;
}

// Probes by binding a TCP socket on all interfaces and closing it again. Nothing is reserved, so
// the answer holds for that moment only. Port 0 would bind to some arbitrary port and look free,
// which is why setHostID puts defaults in place of 0 beforehand.
int checkPortStatus(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  close(fd);
  return rc == 0 ? 0 : -1;
}

int getFreePort(unsigned short& first, unsigned short& second) {
  unsigned short start = first;
  int i = 0;
  for (; i < 10; ++i) {
    if (checkPortStatus(first) == 0) break;
    ++first;
    // Keeps the two ports apart: with 5000 busy and second at 5001, first goes to 5001, meets
    // second and moves on to 5002.
    if (first == second) ++first;
  }
  if (i == 10) first = start;
  start = second;
  for (i = 0; i < 10; ++i) {
    if (checkPortStatus(second) == 0) return 0;
    // The matching step for second. After first has jumped to 5002, a busy 5001 would advance onto
    // it; starting from first gives 5003 instead.
    if (first > second) second = first;
    ++second;
  }
  second = start;
  return -1;
}

// Settles both ports first, since the outer one becomes part of each address, then builds the
// address list and stores it as HostID together with the outbound and proxy parts of an earlier
// id.
int setHostID() {
  std::string v;
  unsigned short inner = 0, outer = 0;
  if (nbxs::cfgGet("InnerPort", v)) inner = static_cast<unsigned short>(atoi(v.c_str()));
  // Covers an absent entry as well as one that atoi cannot read, as both leave 0.
  if (inner == 0) inner = 10198;
  if (nbxs::cfgGet("OuterPort", v)) outer = static_cast<unsigned short>(atoi(v.c_str()));
  if (outer == 0) outer = 10319;
  const unsigned short oldOuter = outer;
  // The lower port goes in as first, because the search runs upward. Both are references, so inner
  // and outer change in place.
  int rc = inner > outer ? getFreePort(outer, inner) : getFreePort(inner, outer);
  if (rc != 0) {
    NBXLOG("no free port is available");
    return -1;
  }
  char num[16];
  snprintf(num, sizeof num, "%u", outer);
  if (!setCfg("OuterPort", num, "NBX_setCfgData failed to set CFG_HXL_OUTERPORT data!")) return -1;
  snprintf(num, sizeof num, "%u", inner);
  if (!setCfg("InnerPort", num, "NBX_setCfgData failed to set CFG_HXL_INNERPORT data!")) return -1;

  char outbound[1024] = {}, proxy[1024] = {}, addr[1024] = {};
  char list[1024] = {};
  std::string hostId;
  bool have = nbxs::cfgGet("HostID", hostId);
  if (have && MR_decomposeHostID(outbound, sizeof outbound, proxy, sizeof proxy, addr, sizeof addr,
                                 hostId.c_str()) != 0) {
    // A host id that does not parse is rebuilt from the host itself.
    outbound[0] = proxy[0] = addr[0] = 0;
    have = false;
  }
  int entries = have ? MR_queryAddrNo(addr) : 0;
  // Existing addresses are carried over only when the outer port had to move, for instance from
  // 10319 to 10320; each is then listed again with the new port. Otherwise the list is worked out
  // afresh from this host, while outbound and proxy are kept.
  if (have && entries > 0 && outer != oldOuter) {
    // Addresses are numbered from 1, not 0. The port read with each one is dropped in favour of
    // outer.
    for (int i = 1; i <= entries; ++i) {
      char a[1024];
      unsigned short port = 0;
      rc = MR_queryAddr(static_cast<unsigned short>(i), a, sizeof a, &port, addr);
      if (rc != 0) {
        NBXLOG("MR_queryAddr failed!");
        return rc;
      }
      rc = MR_addAddrToHost(a, outer, list, sizeof list);
      if (rc != 0) {
        NBXLOG("MR_addAddrToHost failed!");
        return rc;
      }
    }
  } else {
    std::string name, ips;
    // Runs for both address types, so a host whose own name does not resolve stops here even if
    // interface addresses were asked for.
    if (isGetServerIpList(name, ips) == 0) {
      NBXLOG("Get Server FQDN and IP Failed, abort");
      return -1;
    }
    if (g.addressType == 1) {
      unsigned int got[32];
      int count = 0;
      if (getIPList(32, got, &count) == 0) {
        for (int i = 0; i < count; ++i) {
          const unsigned char* b = reinterpret_cast<const unsigned char*>(&got[i]);
          char t[32];
          snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
          if (strlen(t) + strlen(list) + 6 < 255)
            MR_addAddrToHost(t, outer, list, sizeof list);
          else
            NBXLOG("getIPList returns ips longer than 255");
        }
      }
    } else if (MR_addAddrToHost(name.c_str(), outer, list, sizeof list) != 0) {
      NBXLOG("MR_addAddrToHost- FQDN, OuterPort Failed, abort");
      return -1;
    }
  }
  char composed[1024];
  if (MR_composeHostID(outbound, proxy, list, composed, sizeof composed) != 0) {
    NBXLOG("MR_composeHostID failed!");
    return -1;
  }
  if (!setCfg("HostID", composed, "NBX_setCfgData failed to set CFG_HXL_HOSTID data!")) return -1;
  return 0;
}

int setInstallCfg() {
  // A given configuration is restored first, so the steps below that fill in only missing entries,
  // such as SSLCertificate and GUID, keep what it brings.
  if (!g.cfgFile.empty() && NBX_restoreCfgStorage(g.cfgFile.c_str()) != 0) {
    NBXLOGA("NBX_restoreCfgStorage failed!", g.cfgFile.c_str());
    return 25;
  }
  // Comes before the other entries are written, so that the encryption key is already loaded when
  // they are stored.
  if (!setupKeyFiles()) return 25;
  std::string v;
  if (!nbxs::cfgGet("SSLCertificate", v)) {
    std::string pass;
    int rc = createSSLFiles("hxl_SSLpri.pem", nullptr, "hxl_SSLcert.pem", pass);
    if (rc != 0) {
      OPENSSL_cleanse(&pass[0], pass.size());
      NBXLOG("creare SSL files error!");
      return 25;
    }
    if (!setCfg("SSLCertificate", "hxl_SSLcert.pem", "NBX_setCfgData failed to set CFG_HXL_SSLCERTIFICATEFILE data!"))
      return 25;
    char composed[1024];
    rc = MR_composeSSLPrivateKey("hxl_SSLpri.pem", pass.c_str(), composed, sizeof composed);
    // The passphrase is wiped as soon as the key entry is composed, before the result is examined,
    // so the failure path is covered as well.
    OPENSSL_cleanse(&pass[0], pass.size());
    if (rc != 0) {
      NBXLOG("MR_composeSSLPrivateKey failed!");
      return 25;
    }
    if (!setCfg("SSLPrivateKey", composed, "NBX_setCfgData failed to set CFG_HXL_SSLPRIVATEKEYFILE data!"))
      return 25;
  }
  // The daemon verifies its peers against SSLCACertificate. Our certificate is
  // self-signed and so its own CA; an installation made before this key was
  // written gets it on its next run. A certificate brought by the site keeps
  // whatever CA the site configured.
  std::string cert, ca;
  if (!nbxs::cfgGet("SSLCACertificate", ca) && nbxs::cfgGet("SSLCertificate", cert) && cert == "hxl_SSLcert.pem" &&
      !setCfg("SSLCACertificate", cert, "NBX_setCfgData failed to set CFG_HXL_SSLCACERTIFICATEFILE data!"))
    return 25;
  char info[2100];
  if (g.installPath.size() > kMaxValue) {
    NBXLOG("sprintf failed!");
    return 25;
  }
  if (PL_composeNBXInfo(g.installPath.c_str(), g.installPath.c_str(), info, sizeof info) != 0) {
    NBXLOG("PL_composeNBXInfo failed!");
    return 25;
  }
  if (!setCfg("NBXInfo", info, "NBX_setCfgData failed to set CFG_NBXINFO data!")) return 25;
  if (!setCfg("TypeInstalled", "AGENT_PACK", "NBX_setCfgData failed to set CFG_TYPE data!")) return 25;
  std::string guid;
  // An existing GUID is kept, so an adopted installation does not change its identity. The two dm_
  // calls below report success as 1, unlike the NBX_ and MR_ calls, which use 0.
  if (!nbxs::cfgGet("GUID", guid)) {
    tagVX_GUID id;
    if (dm_createGuid(&id) != 1) {
      NBXLOG("dm_createGuid failed!");
      return 25;
    }
    char text[1024];
    if (dm_transGuidToString(&id, text, sizeof text) != 1) {
      NBXLOG("dm_transGuidToString failed!");
      return 25;
    }
    guid = text;
    if (!setCfg("GUID", guid, "NBX_setCfgData failed to set CFG_GUID data!")) return 25;
  }
  if (!setCfg("UpgradeAuthStr", guid, "NBX_setCfgData failed to set UpgradeAuthStr data!")) return 25;
  if (!setCfg("HomeDirectory", g.installPath, "NBX_setCfgData failed to set CFG_HOMEDIR data!")) return 25;
  std::string dbg = g.installPath + "/DbgLog";
  if (!setCfg("DebugLogPath", dbg, "NBX_setCfgData failed to set CFG_DBGLOGPATH data!")) return 25;
  // Failure is only logged here, but on a fresh install freshCopy later sets this directory's mode
  // and ends with 15 if it is missing. The same goes for Download.
  if (make_dir(dbg.c_str()) != 0) NBXLOG("Failed to create CFG_DBGLOGPATH directory! Continue installing!");
  std::string dl = g.installPath + "/Download";
  if (!setCfg("SaveFilePath", dl, "NBX_setCfgData failed to set CFG_HXL_SAVEFILEPATH data!")) return 25;
  if (make_dir(dl.c_str()) != 0) NBXLOG("Failed to create CFG_HXL_SAVEFILEPATH directory! Continue installing!");
  if (!setCfg("ScanInterval", "30", "NBX_setCfgData failed to set CFG_SCANINTERVAL data!")) return 25;
  // Written either way, so a "1" from a restored configuration does not outlast a run without
  // STANDALONE=1.
  if (!setCfg("StandaloneNBX", g.standalone ? "1" : "0", "NBX_setCfgData failed to set CFG_HXL_STANDALONE data!"))
    return 25;
  // setHostID can also pass on codes of the MR_ calls; the caller gets 25 for all of them.
  if (setHostID() != 0) {
    NBXLOG("setHostID failed!");
    return 25;
  }
  if (!setCfg("CLOSE_IDLE_CONN", "0", "NBX_setCfgData failed to set CLOSE_IDLE_CONN data!")) return 25;
  if (!setCfg("MAX_IDLE_TIME", "300", "NBX_setCfgData failed to set MAX_IDLE_TIME data!")) return 25;
  return 0;
}

}  // namespace nbx
