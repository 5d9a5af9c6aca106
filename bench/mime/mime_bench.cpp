// Throughput of opening, splitting and decoding a 10 MB mail with five base64
// attachments, and the same work done by GMime as the peer. Beside it, the
// mail test of a file that is not a mail (a part taken out of a mail, read to
// its end for markers) against reading the same file and finding its lines.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <unistd.h>

#include "kvmime.h"

#ifdef KIVO_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

// Builds the mail in memory: one short text part, then the given number of base64 attachments of
// about attachmentBytes decoded bytes each. The generator has a fixed seed, so equal arguments
// give the same mail on every run and both libraries work on the same bytes.
std::string makeMail(size_t attachmentBytes, int attachments) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string m =
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_bench_=\"\r\n\r\n--=_bench_=\r\n"
      "Content-Type: text/plain\r\n\r\nfive attachments follow\r\n";
  for (int i = 0; i < attachments; ++i) {
    m += "--=_bench_=\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"f" +
         std::to_string(i) + ".bin\"\r\n\r\n";
    // Dividing first rounds down to whole groups of three bytes, so the length is a multiple of 4
    // and needs no '=' padding. 1572864 bytes give 2097152 characters.
    size_t chars = attachmentBytes / 3 * 4;
    for (size_t c = 0; c < chars; c += 76) {
      // The second condition cuts the last line short: 2097152 characters make 27594 full lines
      // and one of 8. The mask keeps the index within the 64 letters of the alphabet.
      for (size_t k = 0; k < 76 && c + k < chars; ++k) m += a[rng() & 63];
      m += "\r\n";
    }
  }
  m += "--=_bench_=--\r\n";
  return m;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns the time of the fastest round, which keeps a round slowed by other load out of the
// figure. A round covers the mail test, the open, every extraction and the close.
double ours(const std::string& path, const std::string& dir, int rounds) {
  auto best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // The answer of the mail test is handed to the open as its second argument, so its cost is
    // part of the measured time.
    KV_MAILFILE* h = KV_bOpen(path.c_str(), KV_IS_SMTPMail(path.c_str(), nullptr, 0));
    int n = KV_nCountAttachments(h);
    // File names depend only on the index, so later rounds reuse the names of the first one.
    for (int i = 0; i < n; ++i) KV_bExtract(h, i, (dir + "/out" + std::to_string(i)).c_str(), nullptr);
    KV_bClose(h);
    best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
  }
  return best;
}

// The mail test of a text file of the given size that holds no marker.
void markerScan(const std::string& dir) {
  std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3\r\n";
  for (size_t mb : {1u, 4u, 20u}) {
    std::string path = dir + "/part" + std::to_string(mb);
    // Whole lines are appended until the size is reached, so the file may pass it by less than one
    // line.
    std::string body = "part of a mail, not a header\r\n";
    while (body.size() < (mb << 20)) body += line;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    double best = 1e9, raw = 1e9;
    for (int r = 0; r < 5; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      if (KV_IS_SMTPMail(path.c_str(), nullptr, 0) != 0) std::printf("unexpected mail answer\n");
      best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
      t0 = std::chrono::steady_clock::now();
      FILE* in = fopen(path.c_str(), "rb");
      static char buf[1 << 16];
      size_t n, lines = 0;
      // A newline in the last byte read leaves p at buf + n; the next memchr then searches zero
      // bytes and ends the inner loop.
      while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        for (const char* p = buf; (p = static_cast<const char*>(memchr(p, '\n', buf + n - p))); ++p) ++lines;
      fclose(in);
      raw = std::min(raw, seconds(std::chrono::steady_clock::now() - t0));
      // Using the count also keeps the compiler from dropping the line search as dead work.
      if (lines == 0) std::printf("no lines\n");
    }
    std::printf("mail test of a %zu MB part: %.2f ms (%.2f ms/MB); reading its lines: %.2f ms; ratio %.2f\n", mb,
                best * 1e3, best * 1e3 / static_cast<double>(mb), raw * 1e3, best / raw);
    std::printf("result: mail test of a %zu MB part | ours %.2f ms | peer %.2f ms | ratio %.2f\n", mb, best * 1e3,
                raw * 1e3, best / raw);
  }
}

#ifdef KIVO_BENCH_GMIME
// Called by GMime for each object in the mail. Multipart containers are passed over; the text part
// is written as well as the attachments.
void writePart(GMimeObject*, GMimeObject* part, gpointer dirp) {
  if (!GMIME_IS_PART(part)) return;
  static int k = 0;
  // The counter runs on across rounds. With six leaf parts per mail, the first round writes gm0 to
  // gm5 and the second starts at gm6, then wraps to gm0.
  std::string out = *static_cast<std::string*>(dirp) + "/gm" + std::to_string(k++ % 8);
  // The content object is borrowed from the part, so only the stream is released below.
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* s = g_mime_stream_file_open(out.c_str(), "wb", nullptr);
  if (w && s) g_mime_data_wrapper_write_to_stream(w, s);
  if (s) g_object_unref(s);
}

// Takes dir by value because its address goes through an untyped, non-const pointer to writePart,
// which casts it back to std::string.
double peer(const std::string& path, std::string dir, int rounds) {
  g_mime_init();
  auto best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    GMimeStream* s = g_mime_stream_file_open(path.c_str(), "rb", nullptr);
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
    if (m) g_mime_message_foreach(m, writePart, &dir);
    if (m) g_object_unref(m);
    g_object_unref(p);
    g_object_unref(s);
    best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
  }
  return best;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10u << 20;
  char tmpl[] = "/tmp/kvmimebench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setKVTempDir(0, (dir + "/tmp").c_str());
  // The argument counts encoded bytes, of which base64 carries three quarters, shared by five
  // attachments: 10485760 becomes 1572864 each. Line breaks and headers come on top, so the mail
  // ends up near 10.8 MB.
  std::string mail = makeMail(total * 3 / 4 / 5, 5);
  std::string path = dir + "/bench.eml";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(mail.data(), 1, mail.size(), f);
  fclose(f);
  double mb = mail.size() / 1e6;
  double t = ours(path, dir, 5);
  std::printf("kvmime: %.1f MB mail, five base64 attachments: %.3f s, %.0f MB/s\n", mb, t, mb / t);
#ifdef KIVO_BENCH_GMIME
  double g = peer(path, dir, 5);
  std::printf("gmime:  same mail: %.3f s, %.0f MB/s; kvmime/gmime time ratio %.2f\n", g, mb / g, t / g);
  std::printf("result: open and decode a %.0f MB mail | ours %.3f s | peer %.3f s | ratio %.2f\n", mb, t, g, t / g);
#else
  std::printf("gmime:  not found (libgmime-3.0-dev), no peer figure\n");
#endif
  markerScan(dir);
  std::string cmd = "rm -rf '" + dir + "'";
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
