// ID files of the stand-in: a name and, when the ID has a password, a salted
// PBKDF2 digest of it. One ID is in effect per process.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "notes_names.h"
#include "notes_nsf.h"
#include "notes_sim.h"

namespace {

const char kMagic[] = "KivoSimID/1";
const int kRounds = 20000;

std::mutex g_id_mu;
std::string g_switched;  // canonical name of the ID switched to, if any

std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

bool unhex(const std::string& s, std::string* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = s[i + k];
      int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (x < 0) return false;
      v = v * 16 + x;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

bool digest(const std::string& password, const std::string& salt, unsigned char out[32]) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           kRounds, EVP_sha256(), 32, out) == 1;
}

std::string canonical(const char* name) {
  char out[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  if (DNCanonicalize(0, nullptr, name, out, MAXUSERNAME, &len) != NOERROR) return name;
  return std::string(out, strnlen(out, MAXUSERNAME));
}

struct IdFile {
  std::string name, salt, digest;  // digest empty: no password
};

STATUS parse_id(const std::string& path, IdFile* id) {
  std::ifstream f(path);
  if (!f) return ERR_NOEXIST;
  std::string line;
  if (!std::getline(f, line) || line != kMagic) return ERR_ID_FILE_DAMAGED;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "Name") id->name = v;
    else if (k == "Salt" && !unhex(v, &id->salt)) return ERR_ID_FILE_DAMAGED;
    else if (k == "Digest" && !unhex(v, &id->digest)) return ERR_ID_FILE_DAMAGED;
  }
  if (id->name.empty() || id->name.size() > MAXUSERNAME) return ERR_ID_FILE_DAMAGED;
  if (!id->digest.empty() && (id->digest.size() != 32 || id->salt.empty())) return ERR_ID_FILE_DAMAGED;
  return NOERROR;
}

// An ID file's content is kept while the file stays unchanged: the user
// name is asked for on every mail released.  *present: whether the file
// was there when asked.
STATUS read_id(const std::string& path, IdFile* id, bool* present = nullptr) {
  static std::mutex mu;
  static auto* kept = new std::map<std::string, std::pair<struct stat, IdFile>>;  // outlives the last lookup
  struct stat before;
  const bool known = ::stat(path.c_str(), &before) == 0;
  if (present) *present = known;
  if (present && !known) return ERR_NOEXIST;
  if (known) {
    std::lock_guard<std::mutex> g(mu);
    auto it = kept->find(path);
    if (it != kept->end() && notes::same_file_state(it->second.first, before)) {
      *id = it->second.second;
      return NOERROR;
    }
  }
  const struct timespec since = notes::change_clock();
  IdFile read;
  STATUS s = parse_id(path, &read);
  struct stat after;
  std::lock_guard<std::mutex> g(mu);
  if (s == NOERROR && known && notes::settled_before(before, since) && ::stat(path.c_str(), &after) == 0 &&
      notes::same_file_state(before, after))
    (*kept)[path] = {after, read};
  else
    kept->erase(path);
  if (s == NOERROR) *id = read;
  return s;
}

std::string in_data(const std::string& p) { return p.empty() || p[0] == '/' ? p : notes::data_dir() + "/" + p; }

void copy_name(const std::string& n, char* out, size_t size) {
  size_t len = n.size() < size - 1 ? n.size() : size - 1;
  memcpy(out, n.data(), len);
  out[len] = 0;
}

}  // namespace

namespace notes {

void forget_switched_id() {
  std::lock_guard<std::mutex> g(g_id_mu);
  g_switched.clear();
}

std::string data_server_name() {
  std::string key = data_ini_get("ServerKeyFilename");
  IdFile id;
  if (!key.empty() && read_id(in_data(key), &id) == NOERROR) return id.name;
  std::string n = data_ini_get("ServerName");
  return n.empty() ? n : canonical(n.c_str());
}

}  // namespace notes

extern "C" {

STATUS NotesSimCreateIDFile(const char* FileName, const char* UserName, const char* Password) {
  if (!FileName || !*FileName || !UserName || !*UserName) return ERR_BAD_PARAM;
  std::string name = canonical(UserName);
  if (name.size() > MAXUSERNAME || name.find('\n') != std::string::npos) return ERR_BAD_NAME;
  std::string body = std::string(kMagic) + "\nName=" + name + "\n";
  if (Password && *Password) {
    unsigned char salt[16], d[32];
    if (RAND_bytes(salt, sizeof salt) != 1) return ERR_FILE_IO;
    if (!digest(Password, std::string(reinterpret_cast<char*>(salt), sizeof salt), d)) return ERR_FILE_IO;
    body += "Salt=" + hex(salt, sizeof salt) + "\nDigest=" + hex(d, sizeof d) + "\n";
  }
  std::string path = in_data(FileName);
  return notes::replace_file(path, body, 0600, true) ? NOERROR : ERR_FILE_IO;
}

STATUS SECKFMGetUserName(char* retUserName) {
  if (!retUserName) return ERR_BAD_PARAM;
  retUserName[0] = 0;
  {
    std::lock_guard<std::mutex> g(g_id_mu);
    if (!g_switched.empty()) {
      copy_name(g_switched, retUserName, MAXUSERNAME + 1);
      return NOERROR;
    }
  }
  // Asked on every mail released: one read of the settings, one look at the ID file.
  const std::vector<std::string> v = notes::ini_get_each({"KeyFilename", "ServerKeyFilename", "ServerName"});
  const std::string& key = v[0].empty() ? v[1] : v[0];
  if (!key.empty()) {
    IdFile id;
    bool present = false;
    STATUS s = read_id(in_data(key), &id, &present);
    if (present) {
      if (s != NOERROR) return s;
      copy_name(id.name, retUserName, MAXUSERNAME + 1);
      return NOERROR;
    }
  }
  const std::string& n = v[2];
  if (n.empty()) return ERR_NO_SERVER_NAME;
  copy_name(canonical(n.c_str()), retUserName, MAXUSERNAME + 1);
  return NOERROR;
}

STATUS SECKFMSwitchToIDFile(char* pIDFileName, char* pPassword, char* pUserName, WORD MaxUserNameLength, DWORD,
                            void*) {
  if (!pIDFileName || !*pIDFileName) return ERR_BAD_PARAM;
  IdFile id;
  STATUS s = read_id(in_data(pIDFileName), &id);
  if (s != NOERROR) return s;
  if (!id.digest.empty()) {
    unsigned char d[32];
    if (!pPassword || !digest(pPassword, id.salt, d) || CRYPTO_memcmp(d, id.digest.data(), sizeof d) != 0)
      return ERR_ID_BAD_PASSWORD;
  }
  {
    std::lock_guard<std::mutex> g(g_id_mu);
    g_switched = id.name;
  }
  if (pUserName && MaxUserNameLength) copy_name(id.name, pUserName, MaxUserNameLength);
  return NOERROR;
}

}  // extern "C"
