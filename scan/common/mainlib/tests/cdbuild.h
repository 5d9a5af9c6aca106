// Canonical CD records for test notes, written byte by byte.
#pragma once

#include <string>

#include "notesapi.h"

namespace cd {

// Builds Notes rich text records as byte strings, low byte first on any machine, and reads such
// numbers back. A record starts with its signature and length, followed by fixed fields and then
// variable data. The length leaves out the padding byte, so records can be joined by plain string
// concatenation.
inline void wr16(char* p, unsigned v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}
inline WORD rd16(const char* p) {
  // Without the unsigned casts a byte from 0x80 up would be sign-extended and overwrite the high
  // byte.
  return static_cast<WORD>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
inline DWORD rd32(const char* p) { return rd16(p) | (static_cast<DWORD>(rd16(p + 2)) << 16); }
inline void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, DWORD v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// Adds a zero to an odd length, so the next record starts at an even offset.
inline std::string pad(std::string s) {
  if (s.size() & 1) s.push_back(0);
  return s;
}

// A formula as the stand-in compiles it.
inline std::string formula(const std::string& text) {
  FORMULAHANDLE h = 0;
  WORD len = 0;
  if (NSFFormulaCompile(nullptr, 0, text.c_str(), static_cast<WORD>(text.size()), &h, &len, nullptr, nullptr, nullptr,
                        nullptr, nullptr) != NOERROR)
    return std::string();
  // The handle gives a pointer only while locked, so the bytes are copied out before it is
  // unlocked and freed.
  std::string out(OSLock(char, h), len);
  OSUnlock(h);
  OSMemFree(h);
  return out;
}

inline std::string hotspot(WORD type, DWORD flags, const std::string& data, WORD sig = SIG_CD_HOTSPOTBEGIN) {
  std::string s;
  put16(s, sig);
  // The fixed part is 2+2+2+4+2 = 12 bytes; 5 bytes of data give length 17 and 18 bytes stored.
  put16(s, static_cast<unsigned>(12 + data.size()));
  put16(s, type);
  put32(s, flags);
  put16(s, static_cast<unsigned>(data.size()));
  return pad(s + data);
}

inline std::string hotspotEnd() {
  std::string s;
  // A short record: signature in the low byte, its whole length of 2 in the high byte.
  s.push_back(static_cast<char>(SIG_CD_HOTSPOTEND & 0xFF));
  s.push_back(2);
  return s;
}

inline std::string button(const std::string& label) {
  std::string s;
  put16(s, SIG_CD_BUTTON);
  // 16 fixed bytes, the label and its closing zero: "OK" gives 19, padded to 20.
  put16(s, static_cast<unsigned>(16 + label.size() + 1));
  put16(s, 0);
  put16(s, 100);
  put16(s, 20);
  put16(s, 1);
  put32(s, 0);
  return pad(s + label + std::string(1, '\0'));
}

inline std::string text(const std::string& t) {
  std::string s;
  put16(s, SIG_CD_TEXT);
  put16(s, static_cast<unsigned>(8 + t.size()));
  put32(s, 0);
  return pad(s + t);
}

inline std::string autolaunch(DWORD when) {
  std::string s;
  put16(s, SIG_CD_DOCAUTOLAUNCH);
  // 4+2+4+16+2+16 = 44, already even, so no padding.
  put16(s, 44);
  s.push_back(AUTOLAUNCH_OBJTYPE_OLEOBJ);
  s.push_back(0);
  put32(s, when);
  for (int i = 0; i < 4; ++i) put32(s, 0);
  put16(s, 0);
  for (int i = 0; i < 16; ++i) s.push_back(0);
  return s;
}

}  // namespace cd
