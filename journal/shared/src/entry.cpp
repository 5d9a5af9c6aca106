/*
 * Builds one log record in memory: a set of typed attributes checked against the definition of its
 * entry id, plus a log level and an event time, and turns it into readable text. The public handle
 * owns one implementation object and forwards to it. Set the entry id first, because the add
 * methods look up the attribute's type in that definition before storing a heap-allocated holder
 * in the attribute table. Changes to the content raise a flag that invalidates the cached message.
 * Log version, operation mode and the text converter are shared by the whole process.
 */
#include "vx_log_entry.h"
#include "vx_exception.h"
#include "vx_log_config.h"
#include "vx_log_message.h"
#include "vx_log_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

static const char* const SRC = "logentry_i";
// Size of the stack buffers in the string add methods, one for the shortened value and one for the
// escaped value.
static const int WORK_SIZE = 8096;

unsigned _vx_LOG_log_entry_imp::log_major_version_ = 0;
unsigned _vx_LOG_log_entry_imp::log_minor_version_ = 0;
// Shared by all entries. With value 1 the getters that return a plain value throw for an unset
// attribute; with other values, such as this default, they return a neutral value.
unsigned _vx_LOG_log_entry_imp::global_operation_mode_ = 2;

// The log version is process-wide and set by entries made in any thread.
static void putVersion(unsigned& slot, unsigned v)
{
    __atomic_store_n(&slot, v, __ATOMIC_RELAXED);
}

// Pairs with new (std::nothrow), which gives null instead of throwing, so that callers see
// VXX_memory_alloc rather than std::bad_alloc when this allocation fails.
template <class T>
static T* checked_new(T* p)
{
    if (!p)
        throw VXX_memory_alloc(nullptr, 0);
    return p;
}

// The text lives in a member buffer and is overwritten by the next call on the same entry, so copy
// it if it must last. It reflects entry_id_ at the time of the call.
const char* _vx_LOG_log_entry_imp::_id_text() const
{
    snprintf(id_text_, sizeof id_text_, "%d", static_cast<int>(entry_id_));
    return id_text_;
}

static vx_String id_message(const char* head, const char* id)
{
    vx_String m(head);
    m += id;
    m += " !";
    return m;
}

// Common start state for the constructors. It must run before other members are used, since it
// sets the definition table pointer and gives the attribute table its slots.
void _vx_LOG_log_entry_imp::_make_members()
{
    entry_id_ = 0;
    log_level_ = 0;
    property_mask_ = 0;
    // -1 stands for "nothing recorded yet", so that the first set_timestamp writes both time zone
    // attributes.
    cached_dst_ = -1;
    cached_tz_ = -1;
    table_ = &vx_LOG_LogConfig::GetDefinitionTable();
    // Starting as changed keeps the message getters from returning the still unfilled cached text.
    changed_ = 1;
    cached_flag_ = 1;
    cached_param_ = 0;
    id_text_[0] = '\0';
    attributes_.set_size(7);
}

// Creates an entry without a definition: adding attributes fails until set_entry_id succeeds. The
// log version is taken from the first id from 0 to 9 that the table knows.
_vx_LOG_log_entry_imp::_vx_LOG_log_entry_imp()
{
    _make_members();
    for (unsigned id = 0; id < 10; ++id) {
        _vx_LOG_definition_ref d = table_->find_entry(id);
        if (d) {
            version_ = d->get_log_version();
            int major, minor;
            // The two scans are separate so that a version without a minor part still counts.
            // "3.5" stores 3 and 5, while "3" stores the major number and leaves the minor one as
            // it was.
            if (sscanf(version_.get_string(), "%d", &major) == 1)
                putVersion(log_major_version_, static_cast<unsigned>(major));
            if (sscanf(version_.get_string(), "%d.%d", &major, &minor) == 2)
                putVersion(log_minor_version_, static_cast<unsigned>(minor));
            break;
        }
    }
}

// Needs an id known to the table and a level from 0 to 9, and throws otherwise. The property mask
// and version come from the definition.
_vx_LOG_log_entry_imp::_vx_LOG_log_entry_imp(unsigned entry_id, unsigned log_level)
{
    _make_members();
    definition_ = table_->find_entry(entry_id);
    if (!definition_) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::_vx_LOG_log_entry_imp, invalid entry id:%d\n", SRC,
                        __LINE__, static_cast<int>(entry_id));
        throw VXX_logging_entry_type_not_found("Entry id argument is invalid", 0);
    }
    // Stored before the level check, because the error text below prints entry_id_ through
    // _id_text.
    entry_id_ = entry_id;
    if (log_level > 9) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::_vx_LOG_log_entry_imp, log level=%d > LOG_LEVEL_HIGH\n",
                        SRC, __LINE__, static_cast<int>(log_level));
        throw VXX_logging_invalid_log_level(
            id_message("log level argument is invalid under Entry ID ", _id_text()).get_string(), 0);
    }
    log_level_ = log_level;
    property_mask_ = definition_->get_default_property_mask();
    version_ = definition_->get_log_version();
    const char* v = version_.get_string();
    // atoi stops at the first character that is not a digit, so "4.12" gives major 4 here and
    // minor 12 from the text after the dot. Without a dot the minor version is left alone.
    putVersion(log_major_version_, static_cast<unsigned>(atoi(v)));
    if (const char* dot = strchr(v, '.'))
        putVersion(log_minor_version_, static_cast<unsigned>(atoi(dot + 1)));
}

_vx_LOG_log_entry_imp::_vx_LOG_log_entry_imp(const _vx_LOG_log_entry_imp& other)
{
    // _clear and _copy work on existing members, so these need defined values and a sized table
    // first.
    _make_members();
    _clear(true);
    _copy(other);
}

_vx_LOG_log_entry_imp& _vx_LOG_log_entry_imp::operator=(const _vx_LOG_log_entry_imp& other)
{
    // Without this test, self-assignment would destroy the very holders that _copy is about to
    // clone.
    if (this != &other) {
        _clear(true);
        _copy(other);
    }
    return *this;
}

_vx_LOG_log_entry_imp::~_vx_LOG_log_entry_imp()
{
    _destroy_holders();
}

// The table stores plain pointers and the entry owns the holders behind them. They are deleted
// during the walk, and the table is emptied only afterwards, so it is not altered while the walker
// runs over it.
void _vx_LOG_log_entry_imp::_destroy_holders()
{
    _vx_LOG_attribute_walker w(attributes_);
    vx_String name;
    _vx_LOG_type_base* holder;
    while (w.next(name, holder))
        delete holder;
    attributes_.clear();
}

// Switches the entry to another definition and resets what depends on it: the level returns to 0
// and the mask and version are reloaded. Held attributes stay, so call clear_attribs first when
// starting an unrelated record. An unknown id throws.
void _vx_LOG_log_entry_imp::set_entry_id(unsigned id)
{
    LogDebugMessage(3, "%s:%d _vx_LOG_log_entry_imp::set_entry_id :%d\n", SRC, __LINE__, static_cast<int>(id));
    definition_ = table_->find_entry(id);
    if (!definition_) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::set_entry_id, invalid entry id:%d\n", SRC, __LINE__,
                        static_cast<int>(id));
        throw VXX_logging_entry_type_not_found("Entry id argument is invalid", 0);
    }
    changed_ = 1;
    entry_id_ = id;
    // Because of this reset, a caller that wants another level must set it after the id, as
    // SetEntry and _copy do.
    log_level_ = 0;
    property_mask_ = definition_->get_default_property_mask();
    version_ = definition_->get_log_version();
}

// Accepts 0 to 9 and leaves the current level in place when it throws.
void _vx_LOG_log_entry_imp::set_log_level(unsigned level)
{
    if (level > 9) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::set_log_level, log level=%d >LOG_LEVEL_HIGHT\n", SRC,
                        __LINE__, static_cast<int>(level));
        throw VXX_logging_invalid_log_level(
            id_message("log level argument is invalid under Entry ID ", _id_text()).get_string(), 0);
    }
    log_level_ = level;
    changed_ = 1;
}

// Stores the event time in the requested mode and records the zone difference and daylight saving
// state as attributes. Those go through the usual checked add methods, so the entry needs a
// definition that contains both names with the matching types.
void _vx_LOG_log_entry_imp::set_timestamp(const vx_Time& time, bool gmt)
{
    changed_ = 1;
    event_time_ = time;
    if (event_time_.is_GMT_time_mode() != gmt) {
        // Keep the moment; only the mode of the stored fields changes.
        if (gmt)
            event_time_.local_to_GMT();
        else
            event_time_.GMT_to_local();
    }
    // The sign is turned around: an offset of 480 is recorded as -480, or as -420 when daylight
    // saving is in effect and gmt is false. Both inputs come from the caller's time, not from the
    // converted copy in event_time_.
    short diff = static_cast<short>(-time.get_time_zone_offset());
    if (time.get_dst_in_effect() != 0 && !gmt)
        diff = static_cast<short>(diff + 60);
    // Consecutive records mostly share a zone, so the attribute is rewritten only when the value
    // differs from the last one recorded.
    if (diff != cached_tz_) {
        add_attrib_2("TIMEZONE_DIFFERENCE", diff);
        // Remembered after the add has succeeded; if the add throws, the next call tries again.
        cached_tz_ = diff;
    }
    // GMT has no daylight saving, so the flag is recorded as false in that mode whatever the time
    // object reports.
    int dst = gmt ? 0 : time.get_dst_in_effect();
    if (dst != cached_dst_) {
        add_attrib_bool("DAYLIGHT_SAVING_ACTIVE", dst != 0);
        cached_dst_ = dst;
    }
}

vx_Time _vx_LOG_log_entry_imp::get_timestamp(bool gmt) const
{
    // The conversion works on a copy, so asking for the other mode does not change the stored
    // event time.
    vx_Time t(event_time_);
    if (t.is_GMT_time_mode() != gmt) {
        if (gmt)
            t.local_to_GMT();
        else
            t.GMT_to_local();
    }
    return t;
}

// Accepts 2 to 99. The value goes to the process-wide slot, not into this entry's version_.
void _vx_LOG_log_entry_imp::set_log_major_version(unsigned v)
{
    if (v < 2 || v > 99) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::set_log_major_version, log major version not in valid range\n",
                        SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument:major version should >=2 && <=99", 0);
    }
    putVersion(log_major_version_, v);
}

void _vx_LOG_log_entry_imp::set_log_minor_version(unsigned v)
{
    if (v > 999) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::set_log_minor_version, log minor version not in valid range\n",
                        SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument:minor version should >=0 && <=999 ", 0);
    }
    putVersion(log_minor_version_, v);
}

void _vx_LOG_log_entry_imp::set_log_version(unsigned major, unsigned minor)
{
    set_log_major_version(major);
    set_log_minor_version(minor);
}

// Refreshes the shared numbers from the first definition found among ids 0 to 9, then returns
// them. A version found there replaces one stored earlier; with no such definition the stored
// numbers are returned unchanged.
void _vx_LOG_log_entry_imp::get_log_version(unsigned& major, unsigned& minor)
{
    _vx_LOG_log_definition_tbl& t = vx_LOG_LogConfig::GetDefinitionTable();
    for (unsigned id = 0; id < 10; ++id) {
        _vx_LOG_definition_ref d = t.find_entry(id);
        if (d) {
            int a, b;
            // The count tells how much of the text could be read: "3.5" yields 2 and updates both
            // numbers, "3" yields 1 and updates only the major one, and text without a leading
            // number yields 0 or EOF and updates neither.
            int got = sscanf(d->get_log_version(), "%d.%d", &a, &b);
            if (got >= 1)
                putVersion(log_major_version_, static_cast<unsigned>(a));
            if (got == 2)
                putVersion(log_minor_version_, static_cast<unsigned>(b));
            break;
        }
    }
    major = __atomic_load_n(&log_major_version_, __ATOMIC_RELAXED);
    minor = __atomic_load_n(&log_minor_version_, __ATOMIC_RELAXED);
}

unsigned _vx_LOG_log_entry_imp::get_log_major_version()
{
    unsigned a, b;
    get_log_version(a, b);
    return a;
}

unsigned _vx_LOG_log_entry_imp::get_log_minor_version()
{
    unsigned a, b;
    get_log_version(a, b);
    return b;
}

// Rejects empty text as well as null, which is stricter than add_attrib_mbstr, where an empty
// value is accepted.
void _vx_LOG_log_entry_imp::set_computer_info(const char* info)
{
    if (!info || !*info) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::set_computer_info, computer_info=NULL\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument:computer_info", 0);
    }
    add_attrib_mbstr("COMPUTER_NAME", info, true);
}

// These accessors are shorthands for fixed attribute names, so the usual rules hold: the
// definition must contain the name with the matching type, and reading an unset one gives the
// neutral value or, in operation mode 1, an exception.
const char* _vx_LOG_log_entry_imp::get_computer_info() const { return get_attrib_mbstr("COMPUTER_NAME"); }
// The cast keeps the low 16 bits, so values should stay within 0 to 65535; 70000 would be stored
// as 4464.
void _vx_LOG_log_entry_imp::set_product_code(unsigned v) { add_attrib_2u("PRODUCT_CODE", static_cast<unsigned short>(v)); }
unsigned _vx_LOG_log_entry_imp::get_product_code() const { return get_attrib_2u("PRODUCT_CODE"); }
void _vx_LOG_log_entry_imp::set_product_platform_code(unsigned v) { add_attrib_2u("PRODUCT_PLATFORM_CODE", static_cast<unsigned short>(v)); }
unsigned _vx_LOG_log_entry_imp::get_product_platform_code() const { return get_attrib_2u("PRODUCT_PLATFORM_CODE"); }
void _vx_LOG_log_entry_imp::set_product_language_code(unsigned v) { add_attrib_4u("PRODUCT_LANGUAGE_CODE", v); }
unsigned _vx_LOG_log_entry_imp::get_product_language_code() const { return get_attrib_4u("PRODUCT_LANGUAGE_CODE"); }

void _vx_LOG_log_entry_imp::set_product_version(const char* v)
{
    if (!v || !*v)
        throw VXX_logging_illegal_argument("invalid argument:product_version", 0);
    add_attrib_mbstr("PRODUCT_VERSION", v, true);
}

const char* _vx_LOG_log_entry_imp::get_product_version() const { return get_attrib_mbstr("PRODUCT_VERSION"); }
void _vx_LOG_log_entry_imp::set_component_code(unsigned v) { add_attrib_4u("COMPONENT_CODE", v); }
unsigned _vx_LOG_log_entry_imp::get_component_code() const { return get_attrib_4u("COMPONENT_CODE"); }
// Stored in one byte: 0 to 255 are kept as they are, while 300 would become 44.
void _vx_LOG_log_entry_imp::set_severity_code(unsigned v) { add_attrib_1u("SEVERITY_CODE", static_cast<unsigned char>(v)); }
unsigned _vx_LOG_log_entry_imp::get_severity_code() const { return get_attrib_1u("SEVERITY_CODE"); }
void _vx_LOG_log_entry_imp::set_reason_code(int v) { add_attrib_4("REASON_CODE", v); }
int _vx_LOG_log_entry_imp::get_reason_code() const { return get_attrib_4("REASON_CODE"); }
void _vx_LOG_log_entry_imp::set_reason_code_source(unsigned v) { add_attrib_4u("REASON_CODE_SOURCE", v); }
unsigned _vx_LOG_log_entry_imp::get_reason_code_source() const { return get_attrib_4u("REASON_CODE_SOURCE"); }

// Resets level, event time and attributes but keeps the entry id, definition and version, so that
// the entry can be filled again for the same kind of record. The argument has no effect.
void _vx_LOG_log_entry_imp::_clear(bool)
{
    // The two time zone attributes are destroyed below, so the remembered values must go too;
    // otherwise set_timestamp would see no difference and not write them again.
    cached_dst_ = -1;
    cached_tz_ = -1;
    log_level_ = 0;
    event_time_.set_zero();
    _clear_attribute_list();
}

void _vx_LOG_log_entry_imp::_clear_attribute_list()
{
    changed_ = 1;
    _destroy_holders();
}

void _vx_LOG_log_entry_imp::clear_attribs(bool all)
{
    _clear(all);
    // Asks for the slot count the table reports after clearing, or for 7 when it reports zero, so
    // that the table has slots for the next adds.
    attributes_.set_size(attributes_.get_size() ? attributes_.get_size() : 7);
}

// Expects a target that _clear has just emptied. Scalars are copied and holders are cloned, so
// both entries own their attributes separately.
void _vx_LOG_log_entry_imp::_copy(const _vx_LOG_log_entry_imp& other)
{
    cached_dst_ = other.cached_dst_;
    cached_tz_ = other.cached_tz_;
    if (other.definition_) {
        // The order matters: set_entry_id sets the level to 0, so the level has to follow it.
        set_entry_id(other.entry_id_);
        set_log_level(other.log_level_);
    } else {
        entry_id_ = other.entry_id_;
        log_level_ = other.log_level_;
        property_mask_ = other.property_mask_;
    }
    event_time_ = other.event_time_;
    version_ = other.version_;
    // Assigned after the setters above, since both of them raise the flag. A source whose message
    // is up to date thus passes its cached text on and the copy need not format it again.
    changed_ = other.changed_;
    cached_flag_ = other.cached_flag_;
    // Cached text of a changed source is out of date, so it is not worth copying.
    if (!other.changed_) {
        cached_message_ = other.cached_message_;
        cached_param_ = other.cached_param_;
    }
    attributes_.set_size(other.attributes_.get_size() ? other.attributes_.get_size() : 7);
    _vx_LOG_attribute_walker w(other.attributes_);
    vx_String name;
    _vx_LOG_type_base* holder;
    while (w.next(name, holder)) {
        _vx_LOG_type_base* copy = nullptr;
        try {
            // The table keeps pointers, so storing the source's own holder would lead to two
            // entries deleting the same object.
            copy = holder->clone();
        } catch (const std::bad_alloc&) {
            throw VXX_memory_alloc(nullptr, 0);
        }
        attributes_.add_entry(name, copy);
    }
}

// ---- attributes ----

void _vx_LOG_log_entry_imp::_throw_not_found(const char* name) const
{
    // Does not return. Callers rely on that and use their definition pointer without a further
    // null check after calling it.
    vx_String m(name);
    m += "is an invalid attibute under Entry ID ";
    m += _id_text();
    m += " !";
    throw VXX_logging_invalid_attribute_name(m.get_string(), 0);
}

// The attribute table's own slot rule (VX_hash of the name), searched with
// the caller's text: no key string is made for a lookup.
static _vx_LOG_type_base** find_held(const _vx_LOG_attribute_tbl& table, const char* name)
{
    if (!table._slots())
        return nullptr;
    // The hash picks one slot and the entries in it form a linked list. The result is the address
    // of the stored pointer, not the holder itself, and it stays meaningful only while that table
    // entry exists.
    for (auto* e = table._slots()[VX_hash(name, table.get_size())].first; e; e = e->next) {
        // Names are short: a loop here is cheaper than a call to strcmp.
        const char* a = e->key.get_string();
        const char* b = name;
        while (*a && *a == *b)
            ++a, ++b;
        // The loop stops at the end of the key or at the first difference, so equality here means
        // that both strings ended together. Comparing "CODE" with "CODES" stops at the terminator
        // against 'S' and does not match.
        if (*a == *b)
            return &e->value;
    }
    return nullptr;
}

static void illegal_name(const char* name)
{
    if (!name || !*name)
        throw VXX_logging_illegal_argument("invalid argument", 0);
}

// Gate for the scalar add methods. It checks the name, the presence of a definition, that the
// definition knows the attribute, and that its type is exactly the one given; there is no
// widening, so a 2-byte attribute refuses a 4-byte add.
void _vx_LOG_log_entry_imp::_check_attribute(const char* name, vx_AttributeType type) const
{
    if (!name || !*name) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::_check_attribute, name==NULL\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument", 0);
    }
    if (!definition_)
        throw VXX_logging_misc("_vx_LOG_log_entry_imp::_get_attribute_internal(): entry not initialized", 0);
    const _vx_LOG_attribute_entry* a = definition_->get_attr_info_by_name(name);
    if (!a) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::_check_attribute, %s is an invalid attribute under Entry ID\n",
                        SRC, __LINE__, name);
        _throw_not_found(name);
    }
    if (a->get_type() != type) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::_check_attribute, attribute type is not sample as provide\n",
                        SRC, __LINE__);
        throw VXX_logging_attribute_type_mismatch(
            id_message("Used the wrong add method under Entry ID ", _id_text()).get_string(), 0);
    }
}

// Takes over the holder, so the caller must not use or delete it afterwards. It is deleted here
// for a bad name, after updating an existing holder, and when the table refuses it; otherwise the
// table keeps it.
void _vx_LOG_log_entry_imp::_add_attribute(const char* name, _vx_LOG_type_base* holder)
{
    if (!name || !*name) {
        delete holder;
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::_add_attribute, name=NULL\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument", 0);
    }
    changed_ = 1;
    vx_String key(name);
    // The result points into the table, so assigning through it replaces the holder in place
    // without removing and adding the entry.
    _vx_LOG_type_base** held = attributes_.find_entry(key);
    if (held) {
        // The codes can differ when the entry id was changed while attributes were held and the
        // new definition gives the same name another type. The old holder cannot take such a value
        // and is replaced.
        if ((*held)->get_type_code() == holder->get_type_code()) {
            (*held)->get_and_set(*holder);
            delete holder;
        } else {
            delete *held;
            *held = holder;
        }
        return;
    }
    try {
        attributes_.add_entry(key, holder);
    } catch (...) {
        delete holder;
        throw;
    }
}

// Shared body of the scalar add methods. N is at once the type code demanded by the definition and
// the code carried by the holder, so the pairs of T and N below must agree with those the getters
// use.
template <class T, unsigned N>
void _vx_LOG_log_entry_imp::_add_scalar(const char* name, const T& v)
{
    illegal_name(name);
    _check_attribute(name, static_cast<vx_AttributeType>(N));
    // An entry filled again for every record keeps its holders: a value of
    // the same type is changed in place, without a new holder.
    if (_vx_LOG_type_base** held = find_held(attributes_, name)) {
        // The matching code is what makes the cast below valid; after a change of definition the
        // held object may be of another class, and then the general path replaces it.
        if ((*held)->get_type_code() == N) {
            // This path bypasses _add_attribute, so it has to invalidate the cached message
            // itself.
            changed_ = 1;
            static_cast<_vx_LOG_datatype<T, N>*>(*held)->set(v);
            return;
        }
    }
    _add_attribute(name, checked_new(new (std::nothrow) _vx_LOG_datatype<T, N>(v)));
}

void _vx_LOG_log_entry_imp::add_attrib_bool(const char* n, bool v) { _add_scalar<bool, 1>(n, v); }
void _vx_LOG_log_entry_imp::add_attrib_1u(const char* n, unsigned char v) { _add_scalar<unsigned char, 2>(n, v); }
void _vx_LOG_log_entry_imp::add_attrib_1(const char* n, char v) { _add_scalar<char, 3>(n, v); }
void _vx_LOG_log_entry_imp::add_attrib_2u(const char* n, unsigned short v) { _add_scalar<unsigned short, 4>(n, v); }
void _vx_LOG_log_entry_imp::add_attrib_2(const char* n, short v) { _add_scalar<short, 5>(n, v); }
void _vx_LOG_log_entry_imp::add_attrib_4u(const char* n, unsigned v) { _add_scalar<unsigned, 6>(n, v); }
void _vx_LOG_log_entry_imp::add_attrib_4(const char* n, int v) { _add_scalar<int, 7>(n, v); }
void _vx_LOG_log_entry_imp::add_attrib_float8(const char* n, double v) { _add_scalar<double, 8>(n, v); }

// The type code is a template argument of the holder and must be known when compiling, so a
// run-time code needs one case for each value. Codes 9 to 14 and 24 carry vx_String, 15 to 20
// carry _vx_LOG_ustring; another code gives null.
template <class T>
static _vx_LOG_type_base* make_string_holder(unsigned code, const char* text)
{
    _vx_LOG_type_base* h = nullptr;
    switch (code) {
    case 9: h = new (std::nothrow) _vx_LOG_datatype<vx_String, 9>(vx_String(text)); break;
    case 10: h = new (std::nothrow) _vx_LOG_datatype<vx_String, 10>(vx_String(text)); break;
    case 11: h = new (std::nothrow) _vx_LOG_datatype<vx_String, 11>(vx_String(text)); break;
    case 12: h = new (std::nothrow) _vx_LOG_datatype<vx_String, 12>(vx_String(text)); break;
    case 13: h = new (std::nothrow) _vx_LOG_datatype<vx_String, 13>(vx_String(text)); break;
    case 14: h = new (std::nothrow) _vx_LOG_datatype<vx_String, 14>(vx_String(text)); break;
    case 24: h = new (std::nothrow) _vx_LOG_datatype<vx_String, 24>(vx_String(text)); break;
    case 15: h = new (std::nothrow) _vx_LOG_datatype<_vx_LOG_ustring, 15>(_vx_LOG_ustring(text)); break;
    case 16: h = new (std::nothrow) _vx_LOG_datatype<_vx_LOG_ustring, 16>(_vx_LOG_ustring(text)); break;
    case 17: h = new (std::nothrow) _vx_LOG_datatype<_vx_LOG_ustring, 17>(_vx_LOG_ustring(text)); break;
    case 18: h = new (std::nothrow) _vx_LOG_datatype<_vx_LOG_ustring, 18>(_vx_LOG_ustring(text)); break;
    case 19: h = new (std::nothrow) _vx_LOG_datatype<_vx_LOG_ustring, 19>(_vx_LOG_ustring(text)); break;
    case 20: h = new (std::nothrow) _vx_LOG_datatype<_vx_LOG_ustring, 20>(_vx_LOG_ustring(text)); break;
    default: return nullptr;
    }
    return checked_new(h);
}

static const char* code_page_or_null()
{
    // ICU takes a null code page name as the platform default, so a missing or empty setting is
    // turned into null here.
    const char* cp = vx_LOG_LogConfig::GetCodePage();
    return cp && *cp ? cp : nullptr;
}

// Adds a string of type code 9 to 14. The value is first cut to the limit of its type and then
// filtered, so the limit applies to the caller's text and the stored text may be longer once
// escapes are added.
void _vx_LOG_log_entry_imp::add_attrib_str(const char* name, const char* value, bool escape)
{
    if (!name || !*name || !value) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::add_attrib_str, name or value equal NULL\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument", 0);
    }
    if (!definition_)
        throw VXX_logging_misc("_vx_LOG_log_entry_imp::_get_attribute_internal(): entry not initialized", 0);
    const _vx_LOG_attribute_entry* a = definition_->get_attr_info_by_name(name);
    if (!a) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::add_attrib_str, can not find attribute :%s\n", SRC, __LINE__,
                        name);
        _throw_not_found(name);
    }
    unsigned code = a->get_type();
    // The definition, not the caller, decides which string code is used; the caller only has to
    // pick the right family of add method.
    if (code < 9 || code > 14)
        throw VXX_logging_attribute_type_mismatch("Used the wrong add method.", 0);
    char cut[WORK_SIZE];
    unsigned limit = _vx_LOG_string_type_limit(code);
    // A text of exactly the limit passes untouched. A longer one is cut or refused with an
    // exception, depending on the configuration read in truncate_string.
    if (strlen(value) > limit) {
        truncate_string(name, value, limit, cut, WORK_SIZE - 1);
        value = cut;
    }
    char escaped[WORK_SIZE];
    filter_string(value, escaped, WORK_SIZE, escape);
    _add_attribute(name, make_string_holder<vx_String>(code, escaped));
}

static unsigned utf16_length(const char* value)
{
    // Decodes the text from the configured code page to count UTF-16 code units. A character may
    // take several bytes but one unit: "é" in UTF-8 is 2 bytes and counts as 1, while a character
    // outside the basic plane counts as 2.
    icu::UnicodeString u(value, static_cast<int32_t>(strlen(value)), code_page_or_null());
    return static_cast<unsigned>(u.length());
}

// Counterpart of add_attrib_str for type codes 15 to 20. It follows the same steps, but with ICU
// enabled the limit counts UTF-16 units instead of bytes.
void _vx_LOG_log_entry_imp::add_attrib_mbstr(const char* name, const char* value, bool escape)
{
    if (!name || !*name || !value)
        throw VXX_logging_illegal_argument("invalid argument", 0);
    if (!definition_)
        throw VXX_logging_misc("_vx_LOG_log_entry_imp::_get_attribute_internal(): entry not initialized", 0);
    const _vx_LOG_attribute_entry* a = definition_->get_attr_info_by_name(name);
    if (!a) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::add_attrib_mbstr, can not find attribute :%s\n", SRC,
                        __LINE__, name);
        _throw_not_found(name);
    }
    unsigned code = a->get_type();
    if (code < 15 || code > 20)
        throw VXX_logging_attribute_type_mismatch(
            id_message("Used the wrong add method under Entry ID ", _id_text()).get_string(), 0);
    unsigned limit = _vx_LOG_string_type_limit(code);
    // Must use the same unit as truncate_mbstring, which also switches between UTF-16 units and
    // bytes depending on the ICU setting.
    unsigned length = vx_LOG_LogConfig::IsICUEnabled() ? utf16_length(value) : static_cast<unsigned>(strlen(value));
    char cut[WORK_SIZE];
    if (length > limit) {
        truncate_mbstring(name, value, limit, cut, WORK_SIZE - 1);
        value = cut;
    }
    char escaped[WORK_SIZE];
    filter_string(value, escaped, WORK_SIZE, escape);
    _add_attribute(name, make_string_holder<_vx_LOG_ustring>(code, escaped));
}

// Three time codes share one value type, so the definition selects the holder class. Codes other
// than 21 to 23 are a type mismatch.
void _vx_LOG_log_entry_imp::add_attrib_time(const char* name, const vx_Time& t)
{
    illegal_name(name);
    if (!definition_)
        throw VXX_logging_misc("_vx_LOG_log_entry_imp::_get_attribute_internal(): entry not initialized", 0);
    const _vx_LOG_attribute_entry* a = definition_->get_attr_info_by_name(name);
    if (!a)
        _throw_not_found(name);
    _vx_LOG_type_base* h = nullptr;
    switch (a->get_type()) {
    case 21: h = new (std::nothrow) _vx_LOG_datatype<vx_Time, 21>(t); break;
    case 22: h = new (std::nothrow) _vx_LOG_datatype<vx_Time, 22>(t); break;
    case 23: h = new (std::nothrow) _vx_LOG_datatype<vx_Time, 23>(t); break;
    default:
        throw VXX_logging_attribute_type_mismatch(
            id_message("Use the wrong add method under Entry ID ", _id_text()).get_string(), 0);
    }
    _add_attribute(name, checked_new(h));
}

// Copies the first limit bytes and terminates them. The value must hold at least that many bytes;
// callers come here only after finding it longer than the limit.
void _vx_LOG_log_entry_imp::truncate_string(const char* name, const char* value, unsigned limit, char* buffer,
                                            int size) const
{
    if (!name || !value || !buffer)
        throw VXX_logging_illegal_argument("arguement is null when trucate string!", 0);
    // Setting 0 means that overlong values are refused rather than cut. truncate_mbstring hands
    // this case over as well, so the exception is raised in one place.
    if (vx_LOG_LogConfig::GetActionAttrLenExceed() == 0) {
        vx_String m(name);
        m += " Attribute value is overflow under Entry ID ";
        m += _id_text();
        m += " !";
        throw VXX_logging_invalid_attribute_value(m.get_string(), 0);
    }
    // Room is needed for the terminator too: a limit of 100 requires a size of 101 or more.
    if (size < static_cast<int>(limit) + 1)
        throw VXX_logging_illegal_argument("The buf length is smaller than cut length!", 0);
    memcpy(buffer, value, limit);
    buffer[limit] = '\0';
}

void _vx_LOG_log_entry_imp::truncate_mbstring(const char* name, const char* value, unsigned limit, char* buffer,
                                              int size) const
{
    if (!name || !value || !buffer)
        throw VXX_logging_illegal_argument("arguement is null when trucate string!", 0);
    // Without ICU the limit counts bytes, so the plain cut applies; in refusal mode the call ends
    // in the exception of truncate_string.
    if (!vx_LOG_LogConfig::IsICUEnabled() || vx_LOG_LogConfig::GetActionAttrLenExceed() == 0) {
        truncate_string(name, value, limit, buffer, size);
        return;
    }
    icu::UnicodeString u(value, static_cast<int32_t>(strlen(value)), code_page_or_null());
    // Cutting the decoded text counts UTF-16 units, so a multi-byte character in the basic plane
    // is either kept whole or dropped, which a cut by bytes could not ensure.
    icu::UnicodeString head(u, 0, static_cast<int32_t>(limit));
    // extract reports the length the full result needs, which can exceed the buffer. That number
    // must be clamped before it is used as an index: with size 8095 and a result of 9000, the
    // terminator goes to index 8094.
    int32_t n = head.extract(0, head.length(), buffer, static_cast<uint32_t>(size), code_page_or_null());
    if (n >= size)
        n = size - 1;
    buffer[n < 0 ? 0 : n] = '\0';
}

// Escapes or restores carriage return, line feed and backslash so that a stored value stays on one
// line. The output always fits in size bytes including the terminator, and text that does not fit
// is cut. A null or empty source gives an empty string.
void _vx_LOG_log_entry_imp::filter_string(const char* src, char* dst, int size, bool escape)
{
    int out = 0;
    if (!src || !*src || size <= 0) {
        if (size > 0)
            dst[0] = '\0';
        return;
    }
    for (const char* p = src; *p && out < size - 1; ++p) {
        if (escape) {
            // A backslash is escaped too, so that a written "\\n" cannot
            // read back as a line feed.
            if (*p == '\r' || *p == '\n' || *p == '\\') {
                // An escape takes two bytes. With size 4 and the text "ab" plus a line feed, out
                // is 2 and 2 + 2 exceeds 3, so the result is "ab" rather than "ab" with a lone
                // backslash.
                if (out + 2 > size - 1)
                    break;  // never half an escape
                dst[out++] = '\\';
                dst[out++] = *p == '\r' ? 'r' : *p == '\n' ? 'n' : '\\';
            } else {
                dst[out++] = *p;
            }
        } else {
            // Reading p[1] stays within the string, as at worst it is the terminator. A backslash
            // followed by something else is no escape and is copied as it stands.
            if (*p == '\\' && (p[1] == 'n' || p[1] == 'r' || p[1] == '\\')) {
                dst[out++] = p[1] == 'n' ? '\n' : p[1] == 'r' ? '\r' : '\\';
                ++p;
            } else {
                dst[out++] = *p;
            }
        }
    }
    dst[out] = '\0';
}

// Looks at the held attributes first and at the definition second, so a value already held can be
// read even if the current definition does not list it. Null means "valid name, but not set"; type
// is filled in then too. A name unknown to both throws.
_vx_LOG_type_base* _vx_LOG_log_entry_imp::_get_attribute_internal(const char* name, vx_AttributeType& type) const
{
    illegal_name(name);
    _vx_LOG_type_base* const* held = find_held(attributes_, name);
    if (held) {
        type = static_cast<vx_AttributeType>((*held)->get_type_code());
        return *held;
    }
    if (!definition_)
        throw VXX_logging_misc("_vx_LOG_log_entry_imp::_get_attribute_internal(): entry not initialized", 0);
    const _vx_LOG_attribute_entry* a = definition_->get_attr_info_by_name(name);
    if (!a)
        _throw_not_found(name);
    type = a->get_type();
    return nullptr;
}

// Requires an exact type match even for an attribute that is not set, so a wrong getter is
// reported whether or not a value is present.
_vx_LOG_type_base* _vx_LOG_log_entry_imp::_get_attribute(const char* name, vx_AttributeType type) const
{
    vx_AttributeType t = 0;
    _vx_LOG_type_base* h = _get_attribute_internal(name, t);
    if (t != type)
        throw VXX_logging_attribute_type_mismatch(
            id_message("Use the wrong get method under Entry ID ", _id_text()).get_string(), 0);
    return h;
}

// Reading side of _add_scalar. It returns false for a valid but unset attribute and leaves v as
// the caller had it; a wrong name or type throws instead.
template <class T, unsigned N>
bool _vx_LOG_log_entry_imp::_get_scalar(const char* name, T& v) const
{
    illegal_name(name);
    _vx_LOG_type_base* h = _get_attribute(name, static_cast<vx_AttributeType>(N));
    if (!h)
        return false;
    // Valid because _get_attribute has already compared the type code with N.
    v = static_cast<_vx_LOG_datatype<T, N>*>(h)->get();
    return true;
}

bool _vx_LOG_log_entry_imp::get_attrib_bool(const char* n, bool& v) const { return _get_scalar<bool, 1>(n, v); }
bool _vx_LOG_log_entry_imp::get_attrib_1u(const char* n, unsigned char& v) const { return _get_scalar<unsigned char, 2>(n, v); }
bool _vx_LOG_log_entry_imp::get_attrib_1(const char* n, char& v) const { return _get_scalar<char, 3>(n, v); }
bool _vx_LOG_log_entry_imp::get_attrib_2u(const char* n, unsigned short& v) const { return _get_scalar<unsigned short, 4>(n, v); }
bool _vx_LOG_log_entry_imp::get_attrib_2(const char* n, short& v) const { return _get_scalar<short, 5>(n, v); }
bool _vx_LOG_log_entry_imp::get_attrib_4u(const char* n, unsigned& v) const { return _get_scalar<unsigned, 6>(n, v); }
bool _vx_LOG_log_entry_imp::get_attrib_4(const char* n, int& v) const { return _get_scalar<int, 7>(n, v); }
bool _vx_LOG_log_entry_imp::get_attrib_float8(const char* n, double& v) const { return _get_scalar<double, 8>(n, v); }

bool _vx_LOG_log_entry_imp::get_attrib_str(const char* name, const char*& v) const
{
    vx_AttributeType t = 0;
    _vx_LOG_type_base* h = _get_attribute_internal(name, t);
    // Accepts the whole family of string codes, unlike the scalar getters, which demand one exact
    // code.
    if (!is_string_attribute(t))
        throw VXX_logging_attribute_type_mismatch(
            id_message("Use the wrong get method under Entry ID ", _id_text()).get_string(), 0);
    if (!h)
        return false;
    // The cast names just the value type and leaves out the type code, so one line serves each
    // string code.
    v = static_cast<_vx_LOG_value_holder<vx_String>*>(h)->get().get_string();
    return true;
}

bool _vx_LOG_log_entry_imp::get_attrib_mbstr(const char* name, const char*& v) const
{
    vx_AttributeType t = 0;
    _vx_LOG_type_base* h = _get_attribute_internal(name, t);
    if (!is_unicode_string_attribute(t))
        throw VXX_logging_attribute_type_mismatch(
            id_message("Use the wrong get method under Entry ID ", _id_text()).get_string(), 0);
    if (!h)
        return false;
    // Same approach as in get_attrib_str, but for holders whose value is a _vx_LOG_ustring.
    v = static_cast<_vx_LOG_value_holder<_vx_LOG_ustring>*>(h)->get().get_string();
    return true;
}

bool _vx_LOG_log_entry_imp::get_attrib_time(const char* name, vx_Time& v) const
{
    // The event time is a member and not an attribute, so this name is answered before the table
    // and the definition are looked at. It works even on an entry that has no definition.
    if (name && strcmp(name, "TIMESTAMP") == 0) {
        v = event_time_;
        return true;
    }
    vx_AttributeType t = 0;
    _vx_LOG_type_base* h = _get_attribute_internal(name, t);
    if (!h)
        return false;
    if (!is_time_attribute(t))
        throw VXX_logging_attribute_type_mismatch(
            id_message("Use the wrong get method under Entry ID ", _id_text()).get_string(), 0);
    v = static_cast<_vx_LOG_value_holder<vx_Time>*>(h)->get();
    return true;
}

// Produces the getters that return the value directly, on top of the overload with the same name
// that returns a flag. The neutral value cannot be told apart from a stored 0 or empty text, so
// callers that care should use the flag form, or operation mode 1, which throws instead.
#define VALUE_GETTER(type, fn, neutral)                                                        \
    type _vx_LOG_log_entry_imp::fn(const char* name) const                                     \
    {                                                                                          \
        illegal_name(name);                                                                    \
        type v = neutral;                                                                      \
        if (!fn(name, v)) {                                                                    \
            if (global_operation_mode_ == 1) {                                                 \
                vx_String m("<VXX_logging_attribute_not_found> Attribute ");                   \
                m += name;                                                                     \
                m += " cannot be located.";                                                    \
                throw VXX_logging_attribute_not_found(m.get_string(), 0);                      \
            }                                                                                  \
            return neutral;                                                                    \
        }                                                                                      \
        return v;                                                                              \
    }

VALUE_GETTER(bool, get_attrib_bool, false)
VALUE_GETTER(unsigned char, get_attrib_1u, 0)
VALUE_GETTER(char, get_attrib_1, 0)
VALUE_GETTER(unsigned short, get_attrib_2u, 0)
VALUE_GETTER(short, get_attrib_2, 0)
VALUE_GETTER(unsigned, get_attrib_4u, 0)
VALUE_GETTER(int, get_attrib_4, 0)
VALUE_GETTER(double, get_attrib_float8, 0.0)
VALUE_GETTER(const char*, get_attrib_str, "")
VALUE_GETTER(const char*, get_attrib_mbstr, "")
VALUE_GETTER(vx_Time, get_attrib_time, vx_Time())

int _vx_LOG_log_entry_imp::get_attrib_as_4(const char* name) const
{
    illegal_name(name);
    vx_AttributeType t = 0;
    // Called for the type alone, which comes from the holder or else from the definition; the
    // value is read again by the typed getter below.
    _get_attribute_internal(name, t);
    if (!is_integer_attribute(t))
        throw VXX_logging_attribute_type_mismatch(
            id_message("Use the wrong get method under Entry ID ", _id_text()).get_string(), 0);
    switch (t) {
    case TypeBool: return get_attrib_bool(name) ? 1 : 0;
    case TypeUInt1: return get_attrib_1u(name);
    // Whether plain char is signed depends on the platform. The cast makes the byte 0xFF read as
    // -1 everywhere instead of 255 on some machines.
    case TypeSInt1: return static_cast<signed char>(get_attrib_1(name));
    case TypeUInt2: return get_attrib_2u(name);
    case TypeSInt2: return get_attrib_2(name);
    // Values above 2147483647 do not fit in int and come out negative: 4294967295 is returned as
    // -1.
    case TypeUInt4: return static_cast<int>(get_attrib_4u(name));
    default: return get_attrib_4(name);
    }
}

// Returns false when the attribute is not held, even if the definition does not know the name.
// Only a null or empty name throws.
bool _vx_LOG_log_entry_imp::remove_attrib(const char* name)
{
    if (!name || !*name) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::remove_attrib, name==NULL", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument", 0);
    }
    vx_String key(name);
    _vx_LOG_type_base** held = attributes_.find_entry(key);
    if (!held)
        return false;
    changed_ = 1;
    // The entry owns the holder, so it is deleted while the table still has the pointer; after
    // remove_entry it could no longer be reached.
    delete *held;
    attributes_.remove_entry(key);
    return true;
}

// Answers without throwing: 0 for an attribute that is held, 1 for one that the definition allows
// but that is not set, and -1 for an unknown name. A null or empty name also gives -1 and leaves
// type untouched.
signed char _vx_LOG_log_entry_imp::check_attribute(const char* name, vx_AttributeType& type) const
{
    if (!name || !*name)
        return -1;
    _vx_LOG_type_base* const* held = find_held(attributes_, name);
    if (held) {
        type = static_cast<vx_AttributeType>((*held)->get_type_code());
        return 0;
    }
    const _vx_LOG_attribute_entry* a = definition_ ? definition_->get_attr_info_by_name(name) : nullptr;
    if (a) {
        type = a->get_type();
        return 1;
    }
    type = 0;
    return -1;
}

// Reads pairs of name and value until a null or empty name, which callers must supply as the last
// argument. The type of each value is not passed but taken from the definition, so an argument of
// another kind puts the rest of the list out of step. Pairs added before an exception stay in the
// entry.
void _vx_LOG_log_entry_imp::add_attributes(va_list args)
{
    for (;;) {
        const char* name = va_arg(args, const char*);
        if (!name || !*name)
            return;
        const _vx_LOG_attribute_entry* a = definition_ ? definition_->get_attr_info_by_name(name) : nullptr;
        if (!a) {
            LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::add_attributes, attribute_name is invalid\n", SRC,
                            __LINE__);
            _throw_not_found(name);
        }
        unsigned t = a->get_type();
        if (is_string_attribute(t)) {
            add_attrib_str(name, va_arg(args, const char*), true);
        } else if (is_unicode_string_attribute(t)) {
            add_attrib_mbstr(name, va_arg(args, const char*), true);
        } else if (is_unsigned_integer_attribute(t)) {
            // Small integers are widened to int when passed through "...", so they are read at
            // full width and narrowed afterwards; reading an unsigned char or short directly would
            // be undefined.
            unsigned v = va_arg(args, unsigned);
            if (t == TypeUInt1)
                add_attrib_1u(name, static_cast<unsigned char>(v));
            else if (t == TypeUInt2)
                add_attrib_2u(name, static_cast<unsigned short>(v));
            else
                add_attrib_4u(name, v);
        } else if (is_signed_integer_attribute(t)) {
            int v = va_arg(args, int);
            if (t == TypeBool)
                add_attrib_bool(name, v != 0);
            else if (t == TypeSInt1)
                add_attrib_1(name, static_cast<char>(v));
            else if (t == TypeSInt2)
                add_attrib_2(name, static_cast<short>(v));
            else
                add_attrib_4(name, v);
        } else if (is_float_attribute(t)) {
            // A float passed through "..." arrives as a double, so this read serves both.
            add_attrib_float8(name, va_arg(args, double));
        } else if (is_time_attribute(t)) {
            // In the argument list a time is given as text and not as a vx_Time object, and is
            // parsed here.
            vx_Time tv;
            tv.set_to_string_value(va_arg(args, const char*));
            add_attrib_time(name, tv);
        } else {
            (void)va_arg(args, int);
        }
    }
}

// Extends the definitions at run time, affecting entries that share them. Entry id 0 addresses the
// list of global attributes, other ids one existing definition. False means the name is already
// defined and nothing was changed, even if the given type differs.
bool _vx_LOG_log_entry_imp::add_product_specific_attribute_definition(unsigned entry_id, const char* name,
                                                                      vx_AttributeType type)
{
    if (!name || type > 25) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::add_product_specific_attribute_definition, invalid argument\n",
                        SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument", 0);
    }
    if (entry_id == 0) {
        if (_vx_LOG_log_definition::_find_global_attr_entry_by_name(name))
            return false;
        _vx_LOG_log_definition::add_global_attr_info(name, type);
        return true;
    }
    LogDebugMessage(2, "%s:%d _vx_LOG_log_entry_imp::add_product_specific_attribute_definition, id=%d, name=%s, type=%d \n",
                    SRC, __LINE__, static_cast<int>(entry_id), name, type);
    _vx_LOG_definition_ref d = vx_LOG_LogConfig::GetDefinitionTable().find_entry(entry_id);
    if (!d) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::add_product_specific_attribute_definition, entry id is invalid\n",
                        SRC, __LINE__);
        throw VXX_logging_entry_type_not_found("Entry id argument is invalid", 0);
    }
    if (d->get_attr_info_by_name(name))
        return false;
    d->add_attr_info(name, type, false, nullptr);
    return true;
}

// length is the size of the destination on entry and the number of bytes written, without the
// terminator, on success. On failure it is unchanged, but the destination may already hold partial
// output.
static bool convert(const char* src, char* dst, unsigned& length, const char* from, const char* to)
{
    if (!src || !dst || length == 0)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    // The source length of -1 tells ICU to read up to the terminator.
    int32_t n = ucnv_convert(to, from, dst, static_cast<int32_t>(length), src, -1, &status);
    // A result that exactly fills the buffer is only a warning to ICU, but leaves no room for the
    // terminator, so it counts as failure here. Five bytes of output thus need a length of 6 or
    // more.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n > static_cast<int32_t>(length))
        return false;
    dst[n] = '\0';
    length = static_cast<unsigned>(n);
    return true;
}

bool _vx_LOG_log_entry_imp::ConvertToUTF8(const char* src, char* dst, unsigned& length, const char* code_page)
{
    // ICU would take null as the default code page; here the caller has to name one.
    if (!code_page)
        return false;
    return convert(src, dst, length, code_page, "UTF-8");
}

bool _vx_LOG_log_entry_imp::ConvertFromUTF8(const char* src, char* dst, unsigned& length, const char* code_page)
{
    if (!code_page)
        return false;
    return convert(src, dst, length, "UTF-8", code_page);
}

// ---- readable message ----

namespace {
// State behind the readable messages of all entries: the switch read from the environment, and one
// converter that is opened on first use and guarded by its mutex.
struct readable_state {
    std::once_flag env_once;
    bool disabled = false;
    std::mutex converter_mutex;
    UConverter* converter = nullptr;
};

readable_state& rstate()
{
    // Created on first use and not deleted, so messages can still be built while other static
    // objects are being destroyed at exit.
    static readable_state* s = new readable_state;
    return *s;
}

bool readable_disabled()
{
    readable_state& s = rstate();
    // The variable is read once per process, so later changes to it have no effect. Its presence
    // counts, not its value: even an empty one disables the messages.
    std::call_once(s.env_once, [&s] { s.disabled = getenv("_VX_DISABLE_READABLE_MSG") != nullptr; });
    return s.disabled;
}

// Copies as much as fits and terminates it; size 10 keeps at most 9 bytes. With a size of zero or
// less the buffer is not touched.
void copy_out(char* buffer, long size, const char* text)
{
    if (size <= 0)
        return;
    size_t n = strlen(text);
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}
}  // namespace

// Writes the formatted message into the caller's buffer. The converter path throws when the text
// does not fit, while the paths through copy_out shorten it.
char* _vx_LOG_log_entry_imp::get_readable_message(char* buffer, long size, bool use_default, unsigned selector) const
{
    if (readable_disabled()) {
        copy_out(buffer, size, "vx_LOG_LogEntry::GetMessage:  this method is not yet supported.");
        return buffer;
    }
    // The cached text is filled by the overload without a buffer and only read here. It is valid
    // for the same pair of arguments and as long as the content has not changed.
    if (!changed_ && use_default == static_cast<bool>(cached_flag_) && selector == cached_param_) {
        copy_out(buffer, size, cached_message_.get_string());
        return buffer;
    }
    if (!definition_)
        throw VXX_logging_misc("_vx_LOG_log_entry_imp::_get_attribute_internal(): entry not initialized", 0);
    if (!vx_LOG_LogConfig::IsICUEnabled()) {
        vx_String m = _vx_LOG_log_message::get_vxString_message(*this, *definition_, use_default, selector);
        copy_out(buffer, size, m.get_string());
        return buffer;
    }
    // Formatting happens before the lock is taken, so threads wait for each other only during the
    // conversion.
    icu::UnicodeString u = _vx_LOG_log_message::get_message(*this, *definition_, use_default, selector);
    readable_state& s = rstate();
    // An ICU converter carries state and must not be used by two threads at once. The lock also
    // covers opening it.
    std::lock_guard<std::mutex> l(s.converter_mutex);
    // The converter keeps the code page that was configured at its first successful opening.
    if (!s.converter) {
        const char* cp = vx_LOG_LogConfig::GetCodePage();
        UErrorCode status = U_ZERO_ERROR;
        s.converter = ucnv_open(*cp ? cp : nullptr, &status);
        if (U_FAILURE(status) || !s.converter) {
            if (s.converter)
                ucnv_close(s.converter);
            // Left null after a failure, so that the next call tries to open it again.
            s.converter = nullptr;
            LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::get_readable_message, UnicodeConverter construct error, codepage=%s\n",
                            SRC, __LINE__, cp);
            throw VXX_logging_internal_error(*cp ? "_vx_LOG_log_message::get_readable_message:  UnicodeConverter constructor failed!"
                                                 : "_vx_LOG_log_message::get_readable_message:  Default UnicodeConverter constructor failed!",
                                             0);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    // One byte is held back for the terminator: size 100 gives room for 99 bytes, and index 99 is
    // the last one written.
    int32_t cap = size > 0 ? static_cast<int32_t>(size - 1) : 0;
    int32_t n = ucnv_fromUChars(s.converter, buffer, cap, u.getBuffer(), u.length(), &status);
    // A text of exactly cap bytes is accepted: ICU then only warns that it wrote no terminator,
    // which is added below.
    if (U_FAILURE(status) || n > cap) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_entry_imp::get_readable_message, fromUnicodeString error\n", SRC, __LINE__);
        throw VXX_logging_internal_error("_vx_LOG_log_message::get_readable_message:  MessageFormat::format() failed!", 0);
    }
    if (size > 0)
        buffer[n] = '\0';
    return buffer;
}

// Formats on demand and keeps the result. The returned pointer refers to the cached string, so
// copy the text if it must outlive the next change or the entry itself.
const char* _vx_LOG_log_entry_imp::get_readable_message(bool use_default, unsigned selector) const
{
    if (!changed_ && use_default == static_cast<bool>(cached_flag_) && selector == cached_param_)
        return cached_message_.get_string();
    // Upper bound for a message: 65535 bytes plus the terminator. It is taken from the heap
    // because it is too large to put on every caller's stack.
    std::string buf(65536, '\0');
    get_readable_message(&buf[0], 65536, use_default, selector);
    cached_message_ = buf.c_str();
    // Cleared after the message has been built and stored, so an exception on the way leaves the
    // cache marked as out of date.
    changed_ = 0;
    cached_flag_ = use_default;
    cached_param_ = selector;
    return cached_message_.get_string();
}

// ---- public handle ----

vx_LOG_LogEntry::vx_LOG_LogEntry() : imp_(checked_new(new (std::nothrow) _vx_LOG_log_entry_imp())) {}

// Running out of memory is reported as VXX_memory_alloc, while the exceptions for an unknown id or
// an invalid level pass through to the caller unchanged.
vx_LOG_LogEntry::vx_LOG_LogEntry(unsigned entry_id, unsigned log_level) : imp_(nullptr)
{
    try {
        imp_ = new _vx_LOG_log_entry_imp(entry_id, log_level);
    } catch (const std::bad_alloc&) {
        throw VXX_memory_alloc(nullptr, 0);
    }
}

// Delegates to the default constructor first. The object then counts as constructed, so if the
// assignment throws, the destructor still runs and frees imp_.
vx_LOG_LogEntry::vx_LOG_LogEntry(const vx_LOG_LogEntry& other) : vx_LOG_LogEntry()
{
    *imp_ = *other.imp_;
}

vx_LOG_LogEntry& vx_LOG_LogEntry::operator=(const vx_LOG_LogEntry& other)
{
    if (this != &other)
        *imp_ = *other.imp_;
    return *this;
}

// The handle is the sole owner of imp_; copying a handle copies the content, not the pointer.
vx_LOG_LogEntry::~vx_LOG_LogEntry() { delete imp_; }

// Called on an object but not tied to it: the mode applies to every entry in the process.
void vx_LOG_LogEntry::SetOperationMode(unsigned mode) { _vx_LOG_log_entry_imp::set_operation_mode(mode); }
unsigned vx_LOG_LogEntry::GetEntryID() const { return imp_->get_entry_id(); }
void vx_LOG_LogEntry::SetEntryID(unsigned id) { imp_->set_entry_id(id); }
unsigned vx_LOG_LogEntry::GetLogLevel() const { return imp_->get_log_level(); }
void vx_LOG_LogEntry::SetLogLevel(unsigned level) { imp_->set_log_level(level); }
unsigned vx_LOG_LogEntry::GetPropertyMask() const { return imp_->get_property_mask(); }
// Returns the process-wide version, which may differ from the version in this entry's own
// definition.
unsigned vx_LOG_LogEntry::GetLogMajorVersion() const { return _vx_LOG_log_entry_imp::get_log_major_version(); }
unsigned vx_LOG_LogEntry::GetLogMinorVersion() const { return _vx_LOG_log_entry_imp::get_log_minor_version(); }
void vx_LOG_LogEntry::GetLogVersion(unsigned& major, unsigned& minor) const { _vx_LOG_log_entry_imp::get_log_version(major, minor); }

void vx_LOG_LogEntry::GetEventLocalDate(unsigned short& year, unsigned short& month, unsigned short& day) const
{
    // Asks for local mode on a copy, so an event time stored as GMT yields the local calendar
    // date, which can be a day earlier or later.
    vx_Time t = imp_->get_timestamp(false);
    year = t.get_year();
    month = t.get_month();
    day = t.get_day();
}

void vx_LOG_LogEntry::GetEventLocalTime(unsigned short& hour, unsigned short& minute, unsigned short& second) const
{
    vx_Time t = imp_->get_timestamp(false);
    hour = t.get_hour();
    minute = t.get_minute();
    second = t.get_second();
}

// Sets id, level and attributes in one call, the latter as pairs of name and value closed by a
// null or empty name. Attributes already held are not cleared first, so they stay unless the list
// overwrites them.
void vx_LOG_LogEntry::SetEntry(unsigned entry_id, unsigned log_level, ...)
{
    // The id goes first because it resets the level and selects the definition by which the
    // argument list is read.
    imp_->set_entry_id(entry_id);
    imp_->set_log_level(log_level);
    va_list ap;
    va_start(ap, log_level);
    try {
        imp_->add_attributes(ap);
    } catch (...) {
        // va_end has to run in this same function on the way out of an exception too, hence the
        // catch and rethrow.
        va_end(ap);
        throw;
    }
    va_end(ap);
}

void vx_LOG_LogEntry::ClearAttribs() { imp_->clear_attribs(true); }

void vx_LOG_LogEntry::AddAttribBool(const char* n, bool v) { imp_->add_attrib_bool(n, v); }
void vx_LOG_LogEntry::AddAttrib1u(const char* n, unsigned char v) { imp_->add_attrib_1u(n, v); }
void vx_LOG_LogEntry::AddAttrib1(const char* n, char v) { imp_->add_attrib_1(n, v); }
void vx_LOG_LogEntry::AddAttrib2u(const char* n, unsigned short v) { imp_->add_attrib_2u(n, v); }
void vx_LOG_LogEntry::AddAttrib2(const char* n, short v) { imp_->add_attrib_2(n, v); }
void vx_LOG_LogEntry::AddAttrib4u(const char* n, unsigned v) { imp_->add_attrib_4u(n, v); }
void vx_LOG_LogEntry::AddAttrib4(const char* n, int v) { imp_->add_attrib_4(n, v); }
void vx_LOG_LogEntry::AddAttribFloat8(const char* n, double v) { imp_->add_attrib_float8(n, v); }
// Strings added through the handle are escaped, so line breaks in the caller's text are stored as
// two visible characters.
void vx_LOG_LogEntry::AddAttribStr(const char* n, const char* v) { imp_->add_attrib_str(n, v, true); }
void vx_LOG_LogEntry::AddAttribMBStr(const char* n, const char* v) { imp_->add_attrib_mbstr(n, v, true); }
void vx_LOG_LogEntry::AddAttribTime(const char* n, const vx_Time& v) { imp_->add_attrib_time(n, v); }

// Getters of this form return the value itself; an unset attribute gives the neutral value or
// throws, depending on the operation mode.
bool vx_LOG_LogEntry::GetAttribBool(const char* n) const { return imp_->get_attrib_bool(n); }
unsigned char vx_LOG_LogEntry::GetAttrib1u(const char* n) const { return imp_->get_attrib_1u(n); }
char vx_LOG_LogEntry::GetAttrib1(const char* n) const { return imp_->get_attrib_1(n); }
unsigned short vx_LOG_LogEntry::GetAttrib2u(const char* n) const { return imp_->get_attrib_2u(n); }
short vx_LOG_LogEntry::GetAttrib2(const char* n) const { return imp_->get_attrib_2(n); }
unsigned vx_LOG_LogEntry::GetAttrib4u(const char* n) const { return imp_->get_attrib_4u(n); }
int vx_LOG_LogEntry::GetAttrib4(const char* n) const { return imp_->get_attrib_4(n); }
double vx_LOG_LogEntry::GetAttribFloat8(const char* n) const { return imp_->get_attrib_float8(n); }
const char* vx_LOG_LogEntry::GetAttribStr(const char* n) const { return imp_->get_attrib_str(n); }
const char* vx_LOG_LogEntry::GetAttribMBStr(const char* n) const { return imp_->get_attrib_mbstr(n); }
vx_Time vx_LOG_LogEntry::GetAttribTime(const char* n) const { return imp_->get_attrib_time(n); }

// Getters of this form report an unset attribute by returning false, whatever the operation mode.
// Unknown names and wrong types still throw.
bool vx_LOG_LogEntry::GetAttribBool(const char* n, bool& v) const { return imp_->get_attrib_bool(n, v); }
bool vx_LOG_LogEntry::GetAttrib1u(const char* n, unsigned char& v) const { return imp_->get_attrib_1u(n, v); }
bool vx_LOG_LogEntry::GetAttrib1(const char* n, char& v) const { return imp_->get_attrib_1(n, v); }
bool vx_LOG_LogEntry::GetAttrib2u(const char* n, unsigned short& v) const { return imp_->get_attrib_2u(n, v); }
bool vx_LOG_LogEntry::GetAttrib2(const char* n, short& v) const { return imp_->get_attrib_2(n, v); }
bool vx_LOG_LogEntry::GetAttrib4u(const char* n, unsigned& v) const { return imp_->get_attrib_4u(n, v); }
bool vx_LOG_LogEntry::GetAttrib4(const char* n, int& v) const { return imp_->get_attrib_4(n, v); }
bool vx_LOG_LogEntry::GetAttribFloat8(const char* n, double& v) const { return imp_->get_attrib_float8(n, v); }
bool vx_LOG_LogEntry::GetAttribStr(const char* n, const char*& v) const { return imp_->get_attrib_str(n, v); }
bool vx_LOG_LogEntry::GetAttribMBStr(const char* n, const char*& v) const { return imp_->get_attrib_mbstr(n, v); }
bool vx_LOG_LogEntry::GetAttribTime(const char* n, vx_Time& v) const { return imp_->get_attrib_time(n, v); }

bool vx_LOG_LogEntry::RemoveAttrib(const char* n) { return imp_->remove_attrib(n); }
signed char vx_LOG_LogEntry::CheckAttribute(const char* n, vx_AttributeType& t) const { return imp_->check_attribute(n, t); }
bool vx_LOG_LogEntry::AddAttributeDefinition(unsigned id, const char* n, vx_AttributeType t)
{
    return _vx_LOG_log_entry_imp::add_product_specific_attribute_definition(id, n, t);
}
bool vx_LOG_LogEntry::ConvertToUTF8(const char* s, char* d, unsigned& l, const char* cp)
{
    return _vx_LOG_log_entry_imp::ConvertToUTF8(s, d, l, cp);
}
bool vx_LOG_LogEntry::ConvertFromUTF8(const char* s, char* d, unsigned& l, const char* cp)
{
    return _vx_LOG_log_entry_imp::ConvertFromUTF8(s, d, l, cp);
}
// The pointer belongs to this entry and refers to its cached message, so it must not be freed by
// the caller.
const char* vx_LOG_LogEntry::GetReadableMessage(bool use_default, unsigned selector) const
{
    return imp_->get_readable_message(use_default, selector);
}
