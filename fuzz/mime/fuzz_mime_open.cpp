// A mail through the whole container: test, open, extract, replace, delete, assemble.
#include "mime_fuzz_common.h"

// Takes the input through the life of a mail: type test in memory and on file, open, work on each
// attachment, assemble into a new file, close. The edits happen between open and assemble, so the
// assembler meets a changed mail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string mail = mimefuzz::writeInput("mail.eml", data, size);
    KV_IS_SMTPMail(nullptr, reinterpret_cast<const char*>(data), static_cast<long>(size));
    int kind = KV_IS_SMTPMail(mail.c_str(), nullptr, 0);
    // Input that the test does not recognise is opened as kind 1, so the parser still sees it.
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), kind ? kind : 1);
    if (!h) return 0;
    std::string part = mimefuzz::scratch() + "/part";
    std::string repl = mimefuzz::writeInput("repl", data, size < 300 ? size : 300);
    int n = KV_nCountAttachments(h);
    char lmb[1100], nat[600], ext[600], cs[32];
    for (int i = 0; i < n && i < 64; ++i) {
        KV_GetFileName(h, i, lmb, nat);
        KV_GetFileNameExt(h, i, ext);
        KV_IsBody(h, i);
        KV_bExtract(h, i, part.c_str(), cs);
        // Attachment 0 is replaced, 1 deleted, 2 left alone, and so on in threes.
        if (i % 3 == 0) KV_bReplace(h, i & 1, i, repl.c_str());
        if (i % 3 == 1) KV_bDelete(h, i);
    }
    KV_IsEncrypted(h);
    KV_IsPartial(h);
    KV_IsMalformed2(h, 0);
    KV_bAssemble(h, (mimefuzz::scratch() + "/out.eml").c_str());
    KV_bClose(h);
    return 0;
}
