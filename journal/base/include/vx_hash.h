// Chained hash table over a fixed array of slots, sized once by its owner.
#ifndef VX_HASH_H
#define VX_HASH_H

#include "vx_exception.h"
#include "vx_list.h"
#include "vx_string.h"

#include <new>

// Maps keys to values by hashing a key to a slot and searching the chain that hangs there; a
// separate walker visits the entries slot by slot. The table owns the slot array and the slots own
// their entries, so dropping the array frees both. set_size must have run before the first
// add_entry. A hash result is used directly as an index, so it must be below size.
unsigned VX_hash(unsigned key, unsigned size);
unsigned VX_hash(const char* s, unsigned size);
unsigned VX_hash(const vx_String& s, unsigned size);
unsigned VX_recommended_hash_size(unsigned n);

template <class K>
inline bool vx_hash_key_equal(const K& a, const K& b) { return a == b; }
// A full specialisation is an ordinary function, so it needs its own inline to be defined in a
// header that several sources include.
template <>
inline bool vx_hash_key_equal<vx_String>(const vx_String& a, const vx_String& b) { return a.compare_string(b.get_string()) == 0; }

template <class K, class V>
struct _vx_MISC_hash_entry {
    _vx_MISC_hash_entry* prev;
    _vx_MISC_hash_entry* next;
    K key;
    V value;
    _vx_MISC_hash_entry(const K& k, const V& v) : prev(nullptr), next(nullptr), key(k), value(v) {}
};

template <class K, class V>
class _vx_MISC_hash_slot {
public:
    typedef _vx_MISC_hash_entry<K, V> entry_t;
    _vx_MISC_hash_slot() : first(nullptr) {}
    ~_vx_MISC_hash_slot() { _clear(); }
    void _clear()
    {
        while (first) {
            entry_t* e = first;
            first = e->next;
            delete e;
        }
    }
    entry_t* find_entry(const K& key) const
    {
        for (entry_t* e = first; e; e = e->next)
            if (vx_hash_key_equal<K>(e->key, key))
                return e;
        return nullptr;
    }
    entry_t* first;
};

template <class K, class V>
class vx_MISC_hash_tbl {
public:
    typedef _vx_MISC_hash_entry<K, V> entry_t;
    typedef _vx_MISC_hash_slot<K, V> slot_t;

    vx_MISC_hash_tbl() : slots_(nullptr), size_(0) {}
    explicit vx_MISC_hash_tbl(unsigned n) : slots_(nullptr), size_(0) { set_size(n); }
    // An override must give equal keys the same index and stay below get_size().
    virtual unsigned _get_slot_index(const K& key) const { return VX_hash(key, size_); }
    virtual ~vx_MISC_hash_tbl() { _clear(); }
    vx_MISC_hash_tbl(const vx_MISC_hash_tbl&) = delete;
    vx_MISC_hash_tbl& operator=(const vx_MISC_hash_tbl&) = delete;

    void set_size(unsigned n)
    {
        // Old entries are dropped, not rehashed. If the allocation below fails, the table is left
        // empty with size 0.
        _clear();
        unsigned size = VX_recommended_hash_size(n ? n : 1);
        slot_t* s = new (std::nothrow) slot_t[size];
        if (!s)
            throw VXX_memory_alloc(nullptr, 0);
        slots_ = s;
        size_ = size;
    }
    unsigned get_size() const { return size_; }

    void add_entry(const K& key, const V& value)
    {
        slot_t& slot = slots_[_get_slot_index(key)];
        if (entry_t* e = slot.find_entry(key)) {
            // A repeated key keeps its entry and gets the new value, so a chain holds a key at
            // most once.
            e->value = value;
            return;
        }
        entry_t* e = new (std::nothrow) entry_t(key, value);
        if (!e)
            throw VXX_memory_alloc(nullptr, 0);
        e->next = slot.first;
        if (slot.first)
            slot.first->prev = e;
        slot.first = e;
    }
    bool find_entry(const K& key, V& value) const
    {
        if (V* p = find_entry(key)) {
            value = *p;
            return true;
        }
        return false;
    }
    bool find_entry(const K& key, V*& value) const
    {
        value = find_entry(key);
        return value != nullptr;
    }
    // The pointer reaches into the entry and stays good while other keys are added, since entries
    // do not move; removing this key or clearing the table ends it. Null means no such key, or no
    // slots yet.
    V* find_entry(const K& key) const
    {
        if (!slots_)
            return nullptr;
        entry_t* e = slots_[_get_slot_index(key)].find_entry(key);
        return e ? &e->value : nullptr;
    }
    bool remove_entry(const K& key)
    {
        if (!slots_)
            return false;
        slot_t& slot = slots_[_get_slot_index(key)];
        entry_t* e = slot.find_entry(key);
        if (!e)
            return false;
        // In a chain C, B, A, removing B links C and A to each other. Removing C, whose prev is
        // null, makes B the slot's first entry and clears B's prev.
        if (e->prev)
            e->prev->next = e->next;
        else
            slot.first = e->next;
        if (e->next)
            e->next->prev = e->prev;
        delete e;
        return true;
    }
    // Empties the chains but keeps the slots, so adding can go on at once; after _clear() the
    // table needs set_size again.
    void clear()
    {
        for (unsigned i = 0; slots_ && i < size_; ++i)
            slots_[i]._clear();
    }
    void _clear()
    {
        delete[] slots_;
        slots_ = nullptr;
        size_ = 0;
    }

    slot_t* _slots() const { return slots_; }

private:
    slot_t* slots_;
    unsigned size_;
};

// The walker copies the slot count and points at the entry it returned last. The table must not be
// resized during a walk, nor that entry removed, because the next step reads its next pointer.
template <class K, class V>
class vx_MISC_hash_tbl_walker : public vx_UTIL_no_inadvertant_copies {
public:
    typedef _vx_MISC_hash_entry<K, V> entry_t;
    explicit vx_MISC_hash_tbl_walker(const vx_MISC_hash_tbl<K, V>& table)
        : table_(table), current_(nullptr), size_(table.get_size()), index_(0), first_(true)
    {
        reset();
    }
    ~vx_MISC_hash_tbl_walker() {}
    void reset()
    {
        index_ = 0;
        current_ = nullptr;
        first_ = true;
    }
    // Take three slots where only slot 1 is filled, with B then A. The first call finds slot 0
    // empty, raises index_ to 1 and returns B; the second follows the chain to A; the third runs
    // index_ up to 3 and returns null, as do later calls until reset().
    entry_t* _next_key()
    {
        if (first_) {
            first_ = false;
            current_ = size_ ? table_._slots()[0].first : nullptr;
            if (current_)
                return current_;
        }
        while (index_ < size_) {
            if (current_ && current_->next) {
                current_ = current_->next;
                return current_;
            }
            ++index_;
            current_ = index_ < size_ ? table_._slots()[index_].first : nullptr;
            if (current_)
                return current_;
        }
        return nullptr;
    }
    bool next(K& key, V& value)
    {
        entry_t* e = _next_key();
        if (!e)
            return false;
        key = e->key;
        value = e->value;
        return true;
    }

private:
    const vx_MISC_hash_tbl<K, V>& table_;
    entry_t* current_;
    unsigned size_;
    unsigned index_;
    bool first_;
};

#endif
