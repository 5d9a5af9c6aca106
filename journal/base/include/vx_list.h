// Non-copyable bases, use counts and intrusive lists. "Thread" here means
// threading an entry onto a list; nothing in this file locks.
#ifndef VX_LIST_H
#define VX_LIST_H

// Supplies a base that forbids copying, a use counter with hooks for subclasses, and two kinds of
// linked list. In the thread list the entries form a ring closed by a head entry inside the list
// object, and an entry points to the caller's object through a void pointer. An entry linked to
// itself is on no list. Two walkers step through the ring; the safe one is also chained to an
// entry, so that the entry can find it.
class vx_UTIL_no_inadvertant_copies {
public:
    // The deleted copy constructor suppresses the implicit default one, so it is asked for here;
    // without it derived classes could not be default constructed.
    vx_UTIL_no_inadvertant_copies() = default;
    vx_UTIL_no_inadvertant_copies(const vx_UTIL_no_inadvertant_copies&) = delete;
    vx_UTIL_no_inadvertant_copies& operator=(const vx_UTIL_no_inadvertant_copies&) = delete;
};

class vx_UTIL_facade : public vx_UTIL_no_inadvertant_copies {};

class vx_UTIL_use_count : public vx_UTIL_no_inadvertant_copies {
public:
    // Starts at zero: creating the object does not count as a use.
    vx_UTIL_use_count() : use_count_(0) {}
    virtual void _first_user() {}
    virtual void _last_user() {}
    virtual ~vx_UTIL_use_count();
    void increment_use_count();
    void decrement_use_count();
    unsigned get_use_count() const { return use_count_; }

private:
    unsigned use_count_;
};

class vx_UTIL_use_count_with_delete : public vx_UTIL_use_count {
public:
    void _last_user() override;
};

class vx_UTIL_increment_use_count {
public:
    explicit vx_UTIL_increment_use_count(vx_UTIL_use_count&) {}
    ~vx_UTIL_increment_use_count() {}
};

class vx_MISC_dlink_list_entry {
public:
    vx_MISC_dlink_list_entry() : prev_(nullptr), next_(nullptr) {}
    // Unlinks first, so that no neighbour is left pointing at a destroyed entry.
    virtual ~vx_MISC_dlink_list_entry() { remove_self(); }
    void remove_self();
    void insert_self_before(vx_MISC_dlink_list_entry& e);
    void insert_self_after(vx_MISC_dlink_list_entry& e);
    vx_MISC_dlink_list_entry* get_prev() const { return prev_; }
    vx_MISC_dlink_list_entry* get_next() const { return next_; }

private:
    vx_MISC_dlink_list_entry* prev_;
    vx_MISC_dlink_list_entry* next_;
};

class vx_MISC_thread_list;
class vx_MISC_thread_safe_walker;

class vx_MISC_thread_entry : public vx_UTIL_no_inadvertant_copies {
public:
    vx_MISC_thread_entry();
    explicit vx_MISC_thread_entry(void* object);
    // Only the argument order separates this from the next constructor, so swapped arguments still
    // compile and thread the entry at the other end.
    vx_MISC_thread_entry(vx_MISC_thread_list& list, void* object);  // at the head
    vx_MISC_thread_entry(void* object, vx_MISC_thread_list& list);  // at the tail
    ~vx_MISC_thread_entry();

    void unthread();
    void unthread_if_threaded();
    bool is_threaded() const { return p_next != this; }
    void* get_object() const { return p_object; }

    void _thread_after(vx_MISC_thread_entry& e);
    void _thread_before(vx_MISC_thread_entry& e);
    void _thread_list_after(vx_MISC_thread_list& l);
    void _thread_list_before(vx_MISC_thread_list& l);

private:
    friend class vx_MISC_thread_list;
    friend class vx_MISC_thread_walker;
    friend class vx_MISC_thread_safe_walker;
    void _move_walkers_back();
    void _unlink();

    void* p_object;
    vx_MISC_thread_entry* p_next;
    vx_MISC_thread_entry* p_prev;
    // Leads to the safe walkers chained to this entry. A plain walker is not recorded here, so the
    // entry it stands on must stay in place during its walk.
    vx_MISC_thread_safe_walker* p_first_walker;
};

class vx_MISC_thread_list : public vx_UTIL_no_inadvertant_copies {
public:
    vx_MISC_thread_list() = default;
    virtual ~vx_MISC_thread_list();

    void _thread_at_head(vx_MISC_thread_entry& e);
    void _thread_at_tail(vx_MISC_thread_entry& e);
    void _thread_list_at_head(vx_MISC_thread_list& l);
    void _thread_list_at_tail(vx_MISC_thread_list& l);
    vx_MISC_thread_entry* _find_member(void* object) const;
    unsigned get_length() const;
    void _unthread(void* object);
    void* _unthread_head();
    void* _unthread_tail();
    void unthread_all();
    void _perform_delete_on_all(void (*fn)(void*));
    bool is_empty() const { return head_.p_next == &head_; }

private:
    friend class vx_MISC_thread_entry;
    friend class vx_MISC_thread_walker;
    friend class vx_MISC_thread_safe_walker;
    // Held by value, so the ring's end entries point into the list object itself; this is why a
    // list must not be copied.
    vx_MISC_thread_entry head_;
};

class vx_MISC_thread_walker : public vx_UTIL_no_inadvertant_copies {
public:
    explicit vx_MISC_thread_walker(const vx_MISC_thread_list& list);
    void _assign(const vx_MISC_thread_walker& w);
    void* _next();
    void* _prev();
    // The head lies between the last and the first entry of the ring, so a walk can start from it
    // in either direction.
    void reset() { position_ = head_; }

private:
    friend class vx_MISC_thread_safe_walker;
    vx_MISC_thread_entry* head_;
    vx_MISC_thread_entry* position_;
};

class vx_MISC_thread_safe_walker {
public:
    explicit vx_MISC_thread_safe_walker(vx_MISC_thread_list& list);
    ~vx_MISC_thread_safe_walker();
    vx_MISC_thread_safe_walker(const vx_MISC_thread_safe_walker&) = delete;
    vx_MISC_thread_safe_walker& operator=(const vx_MISC_thread_safe_walker&) = delete;

    void* _set_position(vx_MISC_thread_entry* e, bool gap);
    void* _next();
    void* _prev();
    void _move_walkers_back_1();
    void _assign(const vx_MISC_thread_safe_walker& w);
    void _assign(const vx_MISC_thread_walker& w);

private:
    vx_MISC_thread_entry* head_;
    bool gap_;
    vx_MISC_thread_entry* position_;
    // The address of the pointer that leads to this walker, so it can be unchained without knowing
    // whether an entry or another walker holds that pointer.
    vx_MISC_thread_safe_walker** back_link_;
    vx_MISC_thread_safe_walker* next_walker_;
};

#endif
