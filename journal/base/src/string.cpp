/*
 * Stores text either in an inline buffer, for up to 64 characters, or in a heap block. capacity_
 * tells the two apart: 0 means data_ points to inline_, otherwise it is the size of the block that
 * data_ owns. Assigning and appending move to the heap when the text no longer fits, and a heap
 * string stays there even if it is later shortened.
 */
#include "vx_string.h"
#include "vx_exception.h"

#include <new>

static char* alloc_buffer(unsigned size)
{
    char* p = new (std::nothrow) char[size];
    if (!p)
        throw VXX_memory_alloc(nullptr, 0);
    return p;
}

vx_String::vx_String() : capacity_(0), length_(0), data_(inline_)
{
    inline_[0] = '\0';
}

vx_String::vx_String(const char* s) : vx_String()
{
    if (s)
        _assign(s, static_cast<unsigned>(strlen(s)));
}

vx_String::vx_String(unsigned n, char c) : vx_String()
{
    if (n > 64) {
        capacity_ = block_size_for(n);
        data_ = alloc_buffer(capacity_);
    }
    memset(data_, c, n);
    data_[n] = '\0';
    length_ = n;
}

vx_String::vx_String(const vx_String& other) : vx_String()
{
    // The length decides, not the capacity, so a copy of a short text held on the heap goes back
    // to the inline buffer.
    if (other.length_ > 64) {
        capacity_ = other.capacity_;
        data_ = alloc_buffer(capacity_);
    }
    memcpy(data_, other.data_, other.length_ + 1);
    length_ = other.length_;
}

vx_String::~vx_String()
{
    if (capacity_)
        delete[] data_;
}

void vx_String::_assign(const char* s, unsigned n)
{
    if (!s) {
        length_ = 0;
        data_[0] = '\0';
        return;
    }
    if (s == data_ && n == length_)
        return;
    if (capacity_ == 0) {
        if (n <= 64) {
            memmove(inline_, s, n);
            inline_[n] = '\0';
        } else {
            unsigned cap = block_size_for(n);
            char* p = alloc_buffer(cap);
            memcpy(p, s, n);
            p[n] = '\0';
            data_ = p;
            capacity_ = cap;
        }
    } else if (capacity_ > n) {
        memmove(data_, s, n);
        data_[n] = '\0';
    } else {
        // The old block is freed only after the copy, because s may point into it. If the
        // allocation throws, the old text is still intact.
        unsigned cap = block_size_for(n);
        char* p = alloc_buffer(cap);
        memcpy(p, s, n);
        p[n] = '\0';
        delete[] data_;
        data_ = p;
        capacity_ = cap;
    }
    length_ = n;
}

// Null and empty count as equal and sort before other text.
int vx_String::compare_string(const char* s) const
{
    bool own_empty = length_ == 0;
    bool other_empty = !s || !*s;
    if (own_empty && other_empty)
        return 0;
    if (own_empty)
        return -1;
    if (other_empty)
        return 1;
    return strcmp(data_, s);
}

void vx_String::_append(const char* s, unsigned n)
{
    unsigned total = length_ + n;
    // The inline test counts characters only, while capacity_ includes the terminator and has to
    // be greater than total: a block of 128 holds 127 characters.
    if ((capacity_ == 0 && total <= 64) || (capacity_ > total)) {
        memmove(data_ + length_, s, n);
    } else {
        unsigned cap = block_size_for(total);
        char* p = alloc_buffer(cap);
        memcpy(p, data_, length_);
        memcpy(p + length_, s, n);
        if (capacity_)
            delete[] data_;
        data_ = p;
        capacity_ = cap;
    }
    length_ = total;
    data_[length_] = '\0';
}

vx_String& vx_String::operator+=(const char* s)
{
    if (s && *s)
        _append(s, static_cast<unsigned>(strlen(s)));
    return *this;
}

vx_String& vx_String::operator+=(char c)
{
    _append(&c, 1);
    return *this;
}

vx_String operator+(const vx_String& a, const vx_String& b)
{
    vx_String r;
    unsigned total = a.length_ + b.length_;
    if (total > 64) {
        r.capacity_ = vx_String::block_size_for(total);
        r.data_ = alloc_buffer(r.capacity_);
    }
    memcpy(r.data_, a.data_, a.length_);
    // The extra byte copies b's terminator, which also ends the joined text.
    memcpy(r.data_ + a.length_, b.data_, b.length_ + 1);
    r.length_ = total;
    return r;
}

vx_String operator+(const vx_String& a, char c)
{
    vx_String r(a);
    r += c;
    return r;
}
