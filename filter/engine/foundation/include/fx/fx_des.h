// Block-by-block DES (ECB) of a whole file, the protection of the spam rule
// databases: byte 0 the number of meaningful bytes of the last 8-byte block
// (0 meaning 8), then every block enciphered on its own.
#ifndef FX_DES_H
#define FX_DES_H

// decrypt true: reads the protected form and writes the meaningful bytes;
// false: writes the protected form of the input. false when a file cannot be
// opened, the count byte is above 8 or the protected input is not 1 + 8k
// bytes long (nothing is written then).
bool fxDesEncrypt(const char* inPath, const char* outPath, const unsigned char key[8], bool decrypt);

#endif
