// The framework's 8-bit string: up to 64 characters inline, longer texts in a
// heap buffer that grows in 64-byte blocks and is kept when the text shrinks.
#ifndef VX_STRING_H
#define VX_STRING_H

#include <cstring>

// Keeps a text with its length and the size of the buffer it lives in; accessors and comparisons
// read through data_, wherever the text is stored. Assignments funnel into _assign with an
// explicit length, while comparisons and string appends hand over only a pointer and so depend on
// the terminating NUL.
class vx_String {
public:
    static const unsigned alloc_block_size = 64;

    vx_String();
    vx_String(const char* s);
    vx_String(unsigned n, char c);
    vx_String(const vx_String& other);
    ~vx_String();

    // A null pointer is assigned as length 0, so strlen is never called on it.
    vx_String& operator=(const char* s) { _assign(s, s ? static_cast<unsigned>(strlen(s)) : 0); return *this; }
    // The self check keeps _assign from being given this object's own buffer as its source.
    vx_String& operator=(const vx_String& s) { if (this != &s) _assign(s.data_, s.length_); return *this; }

    void _assign(const char* s, unsigned n);
    int compare_string(const char* s) const;

    vx_String& operator+=(const char* s);
    vx_String& operator+=(char c);
    vx_String& operator+=(const vx_String& s) { return *this += s.get_string(); }

    const char* get_string() const { return data_; }
    unsigned get_length() const { return length_; }
    unsigned get_capacity() const { return capacity_; }
    bool is_empty() const { return length_ == 0; }

    bool operator==(const vx_String& o) const { return compare_string(o.data_) == 0; }
    bool operator!=(const vx_String& o) const { return compare_string(o.data_) != 0; }
    bool operator<(const vx_String& o) const { return compare_string(o.data_) < 0; }
    bool operator>(const vx_String& o) const { return compare_string(o.data_) > 0; }
    bool operator==(const char* s) const { return compare_string(s) == 0; }
    bool operator!=(const char* s) const { return compare_string(s) != 0; }

    // Adding a whole block before dividing leaves room for the NUL: 63 gives 64, but 64 already
    // gives 128.
    static unsigned block_size_for(unsigned n) { return ((n + alloc_block_size) / alloc_block_size) * alloc_block_size; }

private:
    friend vx_String operator+(const vx_String& a, const vx_String& b);
    friend vx_String operator+(const vx_String& a, char c);
    void _append(const char* s, unsigned n);

    unsigned capacity_;
    unsigned length_;
    char* data_;
    // Holds 64 characters and the NUL.
    char inline_[65];
};

vx_String operator+(const vx_String& a, const vx_String& b);
vx_String operator+(const vx_String& a, char c);

#endif
