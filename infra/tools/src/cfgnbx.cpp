// cfgnbx: prepares this host's relay configuration in the store: the
// management server's public key, the default ports, the host id with the
// inbound routing, and the outgoing routing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entsetup.h"
#include "pla_opts.h"

namespace {

const char* const kUsage[] = {
    "Usage: cfgnbx [OPTION]",
    "Configure Orvane Management Infrastructure service",
    "   -f <key-file>",
    "       full path of the Server Public Key file; required, if -s option",
    "       is not used",
    "",
    "   -s <host/ip>[:<port>]",
    "       PL Server Web Console hostname or ip-address and optional port number",
    "       to be used for downloading Server Public Key; required, if -f option",
    "       is not used",
    "   -fp <sha-256>",
    "       fingerprint (64 hex digits) the downloaded Server Public Key file must",
    "       have; without it the fingerprint is printed and nothing is imported",
    "",
    "   -n  tell cfgnbx utility to construct HostID value, based on local host's",
    "       FQDN",
    "",
    "   -a [<ip-address>[,...]]",
    "       tell cfgnbx utility to construct HostID value, based on IP addresse(s)",
    "       <ip-address> of local host's configured network interface(s); if",
    "       <ip-address> is skipped, IP addresse(s) of all configured interfaces",
    "       will be included in HostID value",
    "",
    "   -in [<inboundpath>]",
    "       tell cfgnbx utility to construct incoming routing configuration",
    "       setting; optional, if skipped no changes will be made to incoming",
    "       routing configuration; one of the following types of routing",
    "       configuration is supported:",
    "           p: this host accessable throught the proxy; format:",
    "               p:<host/ip>[:<port>[,HTTP|SOCKS[,<user>[,@<psw-file>|@-]]]]",
    "                   if port is skipped the default value 80 will be used,",
    "                   if proxy type is skipped default is SOCKS",
    "           f: this host behind the firewall; format:",
    "               f:<host/ip>:<port>",
    "           d: this host directly accessable from the global network; format:",
    "               d:",
    "",
    "   -out [<outgoingpath>]",
    "       tell cfgnbx utility to construct outgoing routing configuration",
    "       setting; optional, if skipped no changes will be made to outgoing",
    "       routing configuration; one of the following types of routing",
    "       configuration is supported:",
    "           p: this host can connect global network throught the proxy; format:",
    "               p:<host/ip>[:<port>[,HTTP|SOCKS[,<user>[,@<psw-file>|@-]]]]",
    "                   if port is skipped the default value 80 will be used,",
    "                   if proxy type is skipped default is SOCKS",
    "           d: this host can connect global network directly; format:",
    "               d:",
    "",
    "   -h, -?",
    "       display this help and exit",
    "",
    "Example:",
    "   cfgnbx -f /home/admin/PL/E2EPublic.dat -a -out p:proxy.example.net:8080,HTTP",
    nullptr};

enum : int {
  kKeyFile = 0x200,
  kServer = 0x400,
  kHostName = 0x800,
  kAddr = 0x1000,
  kIn = 0x2000,
  kOut = 0x4000,
  kFingerprint = 0x10000,
};

bool fits(const std::string& v, size_t cap) { return v.size() < cap; }

}  // namespace

namespace {

// A "p:", "f:" (inbound only) or "d:" path; its type in type.
bool parsePath(const std::string& v, bool inbound, int& type, _ProxyInfo& proxy, _ConnectInfo& firewall) {
  if (v == "d:") {
    type = 0;
    return true;
  }
  if (v.compare(0, 2, "p:") == 0) {
    type = 2;
    return splitOptionToProxyInfo(v.c_str() + 2, &proxy) == 0;
  }
  if (inbound && v.compare(0, 2, "f:") == 0) {
    type = 1;
    return splitOptionToConnectInfo(v.c_str() + 2, &firewall) == 0;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    pla::usage(kUsage);
    return 0;
  }
  pla::Options opts({{"-f", kKeyFile}, {"-s", kServer}, {"-n", kHostName}, {"-a", kAddr}, {"-in", kIn},
                     {"-out", kOut}, {"-o", 0x40}, {"-v", 0x80}, {"-h", pla::kHelp}, {"-?", pla::kHelp},
                     {"-fp", kFingerprint}});
  _ConnectInfo server{}, firewall{};
  server.port = 80;
  _ProxyInfo inProxy{}, outProxy{};
  char keyFile[1024] = "", addrList[256] = "";
  std::string fingerprint;
  int inType = 0, outType = 0, mask = 0;
  const char* bad = nullptr;
  const char* unsupported = nullptr;
  for (int i = 1; i < argc && !bad && !unsupported; ++i) {
    int bit = opts.find(argv[i]);
    if (!bit) {
      unsupported = argv[i];
      break;
    }
    if (bit == pla::kHelp) {
      pla::usage(kUsage);
      return 0;
    }
    mask |= bit;
    const bool has = pla::hasValue(i, argc, argv);
    const std::string v = has ? argv[i + 1] : "";
    // The word at which a value was expected: the bad value, or what stood there.
    const char* at = i + 1 < argc ? argv[i + 1] : "";
    switch (bit) {
      case kKeyFile:
        if (!has || !fits(v, sizeof keyFile)) bad = at;
        else std::snprintf(keyFile, sizeof keyFile, "%s", v.c_str());
        break;
      case kServer: {
        size_t colon = v.find(':');
        std::string host = v.substr(0, colon);
        if (!has || host.empty() || !fits(host, sizeof server.host)) {
          bad = at;
        } else {
          std::snprintf(server.host, sizeof server.host, "%s", host.c_str());
          if (colon != std::string::npos) server.port = static_cast<unsigned short>(std::atoi(v.c_str() + colon + 1) & 0xffff);
        }
        break;
      }
      case kFingerprint:
        if (!has || v.size() != 64 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) bad = at;
        else fingerprint = v;
        break;
      case kAddr:
        if (has) {
          if (!fits(v, sizeof addrList)) bad = at;
          else std::snprintf(addrList, sizeof addrList, "%s", v.c_str());
        }
        break;
      case kIn:
        if (has && !parsePath(v, true, inType, inProxy, firewall)) bad = at;
        break;
      case kOut:
        if (has && !parsePath(v, false, outType, outProxy, firewall)) bad = at;
        break;
      default:
        break;
    }
    if (has && (bit & (kKeyFile | kServer | kFingerprint | kAddr | kIn | kOut))) ++i;
    else if (!has && (bit & (kKeyFile | kServer | kFingerprint))) bad = at;
  }
  bool fail = false;
  if (bad) {
    pla::say(32, 0, bad);
    fail = true;
  }
  if (unsupported) {
    pla::say(33, 0, unsupported);
    fail = true;
  }
  if ((mask & kKeyFile) && (mask & kServer)) {
    pla::say(43, kKeyFile | kServer);
    fail = true;
  }
  if ((mask & kHostName) && (mask & kAddr)) {
    pla::say(43, kHostName | kAddr);
    fail = true;
  }
  if (fail) return -1;
  setServerKeyFingerprint(fingerprint.c_str());
  int rc = setPublicKey(mask, &server, keyFile, defaultLogRoutine, nullptr);
  unsigned inner = 0, outer = 0;
  if (rc == 0) rc = setDefaultParam(&inner, &outer, defaultLogRoutine, nullptr);
  if (rc == 0)
    rc = setInboundPath(mask, inType, &firewall, &inProxy, addrList, static_cast<unsigned short>(outer),
                        defaultLogRoutine, nullptr);
  if (rc == 0) rc = setOutgoingPath(mask, outType, &outProxy, defaultLogRoutine, nullptr);
  std::memset(inProxy.password, 0, sizeof inProxy.password);
  std::memset(outProxy.password, 0, sizeof outProxy.password);
  return rc;
}
