/*
 * Gives exceptions a code and a private copy of their message. Building one from a message also
 * writes a log line, while copying or assigning one does not.
 */
#include "vx_exception.h"
#include "vx_mutex.h"

#include <cstring>
#include <new>

static char* copy_text(const char* text)
{
    // Null stays null without an allocation; get_message later turns it into an empty text.
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char* p = new (std::nothrow) char[n];
    if (!p)
        throw VXX_memory_alloc(nullptr, 0);
    memcpy(p, text, n);
    return p;
}

vx_EXCEPTION_base::vx_EXCEPTION_base(const char* message, int code)
    : message_(copy_text(message)), code_(code)
{
    vx_LOG_CNamedMutex::LogDebugMessage_t(1, "%s:%d vx_EXCEPTION_base::vx_EXCEPTION_base %d %s\n",
                                          "except", 18, code, message ? message : "");
}

vx_EXCEPTION_base::vx_EXCEPTION_base(const vx_EXCEPTION_base& other)
    : message_(copy_text(other.message_)), code_(other.code_)
{
}

vx_EXCEPTION_base& vx_EXCEPTION_base::operator=(const vx_EXCEPTION_base& other)
{
    if (this != &other) {
        // Copy first, so that a failed allocation leaves this object unchanged.
        char* p = copy_text(other.message_);
        delete[] message_;
        message_ = p;
        code_ = other.code_;
    }
    return *this;
}

vx_EXCEPTION_base::~vx_EXCEPTION_base()
{
    delete[] message_;
}

const char* vx_EXCEPTION_base::get_message() const
{
    return message_ ? message_ : "";
}
