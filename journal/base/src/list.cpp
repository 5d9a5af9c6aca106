/*
 * Provides use counts and intrusive lists, where the links live in entries tied to the listed
 * objects. A thread list is a ring closed by its head_ entry, and an entry linked to itself is in
 * no list. Safe walkers register with the entry they stand on, so taking that entry out first
 * moves them to its predecessor; plain walkers do not register. Null marks the end of a list to
 * callers, so listed objects must not be null.
 */
#include "vx_list.h"
#include "vx_clib.h"

vx_UTIL_use_count::~vx_UTIL_use_count()
{
    VX_ASSERT(use_count_ == 0, "usecount", 20);
}

void vx_UTIL_use_count::increment_use_count()
{
    // The count is already 1 when _first_user runs.
    if (use_count_++ == 0)
        _first_user();
}

void vx_UTIL_use_count::decrement_use_count()
{
    if (!(use_count_ > 0))
        VX_assertion_violation("use_count > 0", "usecount", 33);
    // Nothing may touch the object after _last_user, which can delete it.
    if (--use_count_ == 0)
        _last_user();
}

void vx_UTIL_use_count_with_delete::_last_user()
{
    // Requires an object made with new.
    delete this;
}

// Does nothing to an entry that is not linked, since both its pointers are null.
void vx_MISC_dlink_list_entry::remove_self()
{
    if (prev_)
        prev_->next_ = next_;
    if (next_)
        next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

void vx_MISC_dlink_list_entry::insert_self_before(vx_MISC_dlink_list_entry& e)
{
    // Leave the old place before reading e's links, as this entry may be e's neighbour. Moving A
    // before C in A, B, C first gives B, C and then B, A, C.
    remove_self();
    prev_ = e.prev_;
    next_ = &e;
    if (e.prev_)
        e.prev_->next_ = this;
    e.prev_ = this;
}

void vx_MISC_dlink_list_entry::insert_self_after(vx_MISC_dlink_list_entry& e)
{
    remove_self();
    next_ = e.next_;
    prev_ = &e;
    if (e.next_)
        e.next_->prev_ = this;
    e.next_ = this;
}

vx_MISC_thread_entry::vx_MISC_thread_entry()
    : p_object(nullptr), p_next(this), p_prev(this), p_first_walker(nullptr)
{
}

vx_MISC_thread_entry::vx_MISC_thread_entry(void* object)
    : p_object(object), p_next(this), p_prev(this), p_first_walker(nullptr)
{
    if (!object)
        VX_assertion_violation("p_object", "thrdlist", 49);
}

// The order of the arguments picks the end: list first threads at the head, object first threads
// at the tail.
vx_MISC_thread_entry::vx_MISC_thread_entry(vx_MISC_thread_list& list, void* object)
    : p_object(object), p_next(this), p_prev(this), p_first_walker(nullptr)
{
    if (!object)
        VX_assertion_violation("p_object", "thrdlist", 60);
    list._thread_at_head(*this);
}

vx_MISC_thread_entry::vx_MISC_thread_entry(void* object, vx_MISC_thread_list& list)
    : p_object(object), p_next(this), p_prev(this), p_first_walker(nullptr)
{
    if (!object)
        VX_assertion_violation("p_object", "thrdlist", 78);
    list._thread_at_tail(*this);
}

vx_MISC_thread_entry::~vx_MISC_thread_entry()
{
    // An entry destroyed while threaded takes itself out of its list.
    if (p_next != this) {
        _move_walkers_back();
        _unlink();
    }
}

void vx_MISC_thread_entry::_move_walkers_back()
{
    // Each call takes the first walker off this entry's chain, so the loop ends when none is left.
    while (p_first_walker)
        p_first_walker->_move_walkers_back_1();
}

void vx_MISC_thread_entry::_unlink()
{
    p_prev->p_next = p_next;
    p_next->p_prev = p_prev;
    // Linking to itself marks the entry as unthreaded, which unthread and the destructor test for.
    p_next = p_prev = this;
}

void vx_MISC_thread_entry::unthread()
{
    if (!(p_next != this))
        VX_assertion_violation("p_next != this", "thrdlist", 173);
    // Must come before _unlink: walkers step to p_prev, which afterwards points back to this
    // entry.
    _move_walkers_back();
    _unlink();
}

void vx_MISC_thread_entry::unthread_if_threaded()
{
    if (p_next != this)
        unthread();
}

// Overwrites the links of e, so e must not be in a list at this point.
void vx_MISC_thread_entry::_thread_after(vx_MISC_thread_entry& e)
{
    e.p_prev = this;
    e.p_next = p_next;
    p_next->p_prev = &e;
    p_next = &e;
}

void vx_MISC_thread_entry::_thread_before(vx_MISC_thread_entry& e)
{
    e.p_next = this;
    e.p_prev = p_prev;
    p_prev->p_next = &e;
    p_prev = &e;
}

// Moves all entries of l in between this one and the next, in their order and without a loop: X, Y
// spliced after A in A, B gives A, X, Y, B.
void vx_MISC_thread_entry::_thread_list_after(vx_MISC_thread_list& l)
{
    if (l.is_empty())
        return;
    vx_MISC_thread_entry* first = l.head_.p_next;
    vx_MISC_thread_entry* last = l.head_.p_prev;
    // Leaves l as a valid empty list.
    l.head_.p_next = l.head_.p_prev = &l.head_;
    last->p_next = p_next;
    p_next->p_prev = last;
    first->p_prev = this;
    p_next = first;
}

void vx_MISC_thread_entry::_thread_list_before(vx_MISC_thread_list& l)
{
    // Before this entry is the same as after its predecessor, and on a ring there always is one.
    p_prev->_thread_list_after(l);
}

vx_MISC_thread_list::~vx_MISC_thread_list()
{
    // The entries are only unlinked; their objects are not deleted.
    unthread_all();
}

void vx_MISC_thread_list::_thread_at_head(vx_MISC_thread_entry& e) { head_._thread_after(e); }
void vx_MISC_thread_list::_thread_at_tail(vx_MISC_thread_entry& e) { head_._thread_before(e); }
void vx_MISC_thread_list::_thread_list_at_head(vx_MISC_thread_list& l) { head_._thread_list_after(l); }
void vx_MISC_thread_list::_thread_list_at_tail(vx_MISC_thread_list& l) { head_._thread_list_before(l); }

vx_MISC_thread_entry* vx_MISC_thread_list::_find_member(void* object) const
{
    for (vx_MISC_thread_entry* p = head_.p_next; p != &head_; p = p->p_next) {
        // A self-linked entry inside the ring would make this loop endless.
        if (!(p != p->p_next))
            VX_assertion_violation("p != p->p_next", "thrdlist", 222);
        if (p->p_object == object)
            return p;
    }
    return nullptr;
}

unsigned vx_MISC_thread_list::get_length() const
{
    unsigned n = 0;
    for (vx_MISC_thread_entry* p = head_.p_next; p != &head_; p = p->p_next) {
        if (!(p != p->p_next))
            VX_assertion_violation("p != p->p_next", "thrdlist", 237);
        ++n;
    }
    return n;
}

void vx_MISC_thread_list::_unthread(void* object)
{
    if (vx_MISC_thread_entry* e = _find_member(object))
        e->unthread();
}

void* vx_MISC_thread_list::_unthread_head()
{
    if (is_empty())
        return nullptr;
    vx_MISC_thread_entry* e = head_.p_next;
    void* obj = e->p_object;
    e->unthread();
    return obj;
}

void* vx_MISC_thread_list::_unthread_tail()
{
    if (is_empty())
        return nullptr;
    vx_MISC_thread_entry* e = head_.p_prev;
    void* obj = e->p_object;
    e->unthread();
    return obj;
}

void vx_MISC_thread_list::unthread_all()
{
    // A null result is taken as the empty list, which relies on the objects being non-null.
    while (_unthread_head()) {
    }
}

// fn has to take the object out of the list, for instance by destroying its entry; otherwise the
// same head comes up again without end. Reading the head anew each round lets fn remove other
// entries as well.
void vx_MISC_thread_list::_perform_delete_on_all(void (*fn)(void*))
{
    while (!is_empty())
        fn(head_.p_next->p_object);
}

vx_MISC_thread_walker::vx_MISC_thread_walker(const vx_MISC_thread_list& list)
    : head_(const_cast<vx_MISC_thread_entry*>(&list.head_)), position_(head_)
{
}

void vx_MISC_thread_walker::_assign(const vx_MISC_thread_walker& w)
{
    if (!(head_ == w.head_))
        VX_assertion_violation("&list == &walker.list", "thrdlist", 368);
    position_ = w.position_;
}

// Must not be called while standing on an entry that has been unthreaded: it links to itself, so
// the walker would never leave it. After the null at the end, the next call starts again from the
// first entry.
void* vx_MISC_thread_walker::_next()
{
    position_ = position_->p_next;
    return position_ == head_ ? nullptr : position_->p_object;
}

void* vx_MISC_thread_walker::_prev()
{
    position_ = position_->p_prev;
    return position_ == head_ ? nullptr : position_->p_object;
}

// Standing at the head with the gap set means before the first entry, so the first _next returns
// that entry.
vx_MISC_thread_safe_walker::vx_MISC_thread_safe_walker(vx_MISC_thread_list& list)
    : head_(&list.head_), gap_(true), position_(&list.head_), back_link_(nullptr), next_walker_(nullptr)
{
}

vx_MISC_thread_safe_walker::~vx_MISC_thread_safe_walker()
{
    // Takes the walker off its entry's chain, which would otherwise keep a pointer to a destroyed
    // walker.
    _set_position(head_, false);
}

// Moves the walker to e and returns its object, or null for the head. The head keeps no chain of
// walkers, since it is never unthreaded. The gap argument counts only at the head; on an entry the
// gap is cleared.
void* vx_MISC_thread_safe_walker::_set_position(vx_MISC_thread_entry* e, bool gap)
{
    // back_link_ points at whichever pointer leads to this walker, in the entry or in another
    // walker, so unhooking needs no search.
    if (position_ != head_ && back_link_) {
        *back_link_ = next_walker_;
        if (next_walker_)
            next_walker_->back_link_ = back_link_;
        back_link_ = nullptr;
        next_walker_ = nullptr;
    }
    position_ = e;
    if (e == head_) {
        gap_ = gap;
        return nullptr;
    }
    next_walker_ = e->p_first_walker;
    e->p_first_walker = this;
    back_link_ = &e->p_first_walker;
    if (next_walker_)
        next_walker_->back_link_ = &next_walker_;
    gap_ = false;
    return e->p_object;
}

void* vx_MISC_thread_safe_walker::_next()
{
    if (position_ == head_ && !gap_)
        return nullptr;  // past the last entry
    return _set_position(position_->p_next, true);
}

void* vx_MISC_thread_safe_walker::_prev()
{
    // In a gap the entry at position_ has not been returned in this direction yet, so it is
    // delivered itself.
    if (gap_)
        return _set_position(position_, false);
    return _set_position(position_->p_prev, false);
}

// Called when the entry under the walker is leaving. With A, B, C and the walker on B, it ends on
// A with the gap set: _next then gives C, and _prev gives A.
void vx_MISC_thread_safe_walker::_move_walkers_back_1()
{
    _set_position(position_->p_prev, false);
    gap_ = true;
}

void vx_MISC_thread_safe_walker::_assign(const vx_MISC_thread_safe_walker& w)
{
    if (!(head_ == w.head_))
        VX_assertion_violation("&list == &walker.list", "thrdlist", 395);
    bool gap = w.gap_;
    _set_position(w.position_, gap);
    // _set_position clears the gap on an entry, so it is copied again.
    gap_ = gap;
}

void vx_MISC_thread_safe_walker::_assign(const vx_MISC_thread_walker& w)
{
    if (!(head_ == w.head_))
        VX_assertion_violation("&list == &walker.list", "thrdlist", 403);
    _set_position(w.position_, true);
}
