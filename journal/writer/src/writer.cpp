/*
 * Passes log entries from callers to the devices attached to a writer. The public vx_LOG_LogWriter
 * methods check arguments and keep their state in a _vx_LOG_log_writer_imp, and the WriteEntry
 * overloads end in its write_entry. There an entry must pass the writer's enable check and filter,
 * then those of each device, and the handles of the accepting devices go to the communication
 * manager in one routing object. Defaults held by the writer fill gaps in the entry just before
 * that. Devices are borrowed: the writer stores pointers and adjusts use counts but does not
 * delete them.
 */
#include "vx_exception.h"
#include "vx_log_devmgr.h"
#include "vx_log_util.h"

#include <new>

static const char* const SRC = "logwriter";

class _vx_LOG_log_writer_imp {
public:
    // The parameter hides the member of the same name, so the body has to say this->name to reach
    // the stored copy.
    explicit _vx_LOG_log_writer_imp(const char* name)
        : enabled(true), device_count(0), name(name), has_name(name != nullptr), comm(_vx_LOG_comm_mgr::get_comm_manager()),
          product_code(0), platform_code(0), language_code(0)
    {
        for (auto& d : devices)
            d = nullptr;
        filter.set_owner_name(this->name.get_string());
    }
    // The manager obtained in the constructor is owned by this object and ends with it.
    ~_vx_LOG_log_writer_imp() { delete comm; }

    void write_entry(const vx_LOG_LogEntry& entry);

    _vx_LOG_entry_filter filter;
    bool enabled;
    // Slots below this index are in use; the ones from it upwards hold nullptr.
    unsigned device_count;
    vx_String name;
    // Keeps a null name apart from an empty one: for a null name write_entry hands nullptr to the
    // enable check instead of the stored text.
    bool has_name;
    // Filled from the front without gaps, in the order of adding, and without duplicates.
    vx_LOG_LogDevice* devices[8];
    _vx_LOG_comm_mgr* comm;
    vx_String computer_info;
    vx_String product_version;
    unsigned product_code;
    unsigned platform_code;
    unsigned language_code;

    static bool b_enable_asynch_;
};

bool _vx_LOG_log_writer_imp::b_enable_asynch_ = false;

// The entry is const for the caller, but the time and the defaults are set on the implementation
// object behind it.
void _vx_LOG_log_writer_imp::write_entry(const vx_LOG_LogEntry& entry)
{
    if (!_vx_LOG_is_device_enabled(has_name ? name.get_string() : nullptr, entry, enabled)) {
        LogDebugMessage(1, "%s:%d _vx_LOG_log_writer_imp::write_entry, device is not enabled\n", SRC, __LINE__);
        return;
    }
    if (!filter.check_entry(entry)) {
        LogDebugMessage(2, "%s:%d _vx_LOG_log_writer_imp::write_entry, entry filtered out\n", SRC, __LINE__);
        return;
    }
    _vx_LOG_log_entry_imp* imp = entry._imp();
    _vx_LOG_log_entry routing(*imp);
    // A device takes part only if its own name, enable state and filter accept the entry, whatever
    // the writer's filter has already let through.
    for (unsigned i = 0; i < device_count; ++i) {
        vx_LOG_LogDevice* d = devices[i];
        if (_vx_LOG_is_device_enabled(d->GetName(), entry, d->Enabled()) && d->get_filter().check_entry(entry))
            routing.add_device_handle(d->get_handle());
    }
    // With no taker the method returns before the entry is stamped or filled in.
    if (routing.empty())
        return;
    // The time is taken at each write, not when the entry was created, so an entry written twice
    // is stamped twice.
    vx_Time now;
    now.get_current_time();
    imp->set_timestamp(now, false);
    if (!computer_info.is_empty()) {
        vx_AttributeType t;
        const char* have = nullptr;
        // A failed check, a null and an empty text all count as missing. The text is fetched only
        // after the check returned 0. An entry that already names a computer keeps its own value.
        if (imp->check_attribute("COMPUTER_NAME", t) != 0 || !(have = imp->get_attrib_mbstr("COMPUTER_NAME")) ||
            !*have)
            imp->set_computer_info(computer_info.get_string());
    }
    if (!product_version.is_empty()) {
        vx_AttributeType t;
        const char* have = nullptr;
        if (imp->check_attribute("PRODUCT_VERSION", t) != 0 || !(have = imp->get_attrib_mbstr("PRODUCT_VERSION")) ||
            !*have)
            imp->set_product_version(product_version.get_string());
    }
    // Zero means not set on both sides. With 7 in the writer, an entry holding 0 gets 7 and an
    // entry holding 5 keeps 5.
    if (product_code && imp->get_product_code() == 0)
        imp->set_product_code(product_code);
    if (platform_code && imp->get_product_platform_code() == 0)
        imp->set_product_platform_code(platform_code);
    if (language_code && imp->get_product_language_code() == 0)
        imp->set_product_language_code(language_code);
    LogDebugMessage(2, "%s:%d write_log_entry begin\n", SRC, __LINE__);
    comm->write_log_entry(routing);
    LogDebugMessage(2, "%s:%d write_log_entry end\n", SRC, __LINE__);
}

vx_LOG_LogWriter::vx_LOG_LogWriter(const char* name) : imp_(nullptr)
{
    // Only a failed allocation is translated into the library's exception; others pass through
    // unchanged.
    try {
        imp_ = new _vx_LOG_log_writer_imp(name);
    } catch (const std::bad_alloc&) {
        throw VXX_memory_alloc(nullptr, 0);
    }
}

vx_LOG_LogWriter::~vx_LOG_LogWriter() { delete imp_; }

const char* vx_LOG_LogWriter::GetName() const { return imp_->name.get_string(); }

void vx_LOG_LogWriter::SetName(const char* name)
{
    // The name is stored first because the filter's owner name is read back from it below.
    imp_->name = name;
    imp_->has_name = name != nullptr;
    imp_->filter.set_owner_name(imp_->name.get_string());
}

void vx_LOG_LogWriter::SetComputerInfo(const char* info)
{
    // Null is refused, while an empty text is accepted and switches the default off, since
    // write_entry skips an empty one.
    if (!info)
        throw VXX_logging_illegal_argument("invalid argument:computer_info", 0);
    imp_->computer_info = info;
}

const char* vx_LOG_LogWriter::GetComputerInfo() const { return imp_->computer_info.get_string(); }

void vx_LOG_LogWriter::SetProductVersion(const char* version)
{
    if (!version)
        throw VXX_logging_illegal_argument("invalid argument:product_version", 0);
    imp_->product_version = version;
}

const char* vx_LOG_LogWriter::GetProductVersion() const { return imp_->product_version.get_string(); }

void vx_LOG_LogWriter::SetProductCode(unsigned code)
{
    // 0 to 21000 is accepted. 21001 throws and leaves the former code in place; 0 clears the
    // default.
    if (code > 21000)
        throw VXX_logging_illegal_argument("invalid argument:product_code", 0);
    imp_->product_code = code;
}

unsigned vx_LOG_LogWriter::GetProductCode() const { return imp_->product_code; }

void vx_LOG_LogWriter::SetProductPlatformCode(unsigned code)
{
    if (code > 13)
        throw VXX_logging_illegal_argument("invalid argument:product_platform_code", 0);
    imp_->platform_code = code;
}

unsigned vx_LOG_LogWriter::GetProductPlatformCode() const { return imp_->platform_code; }

// The closed list of accepted codes. Zero is among them so that a caller can clear the default
// again.
static const unsigned language_codes[] = {
    0x00000000, 0x656E0000, 0x656E007C, 0x656E033A, 0x656E0348, 0x65730000, 0x657302D4, 0x657301E4,
    0x64650000, 0x64650114, 0x66720000, 0x667200FA, 0x6672007C, 0x69740000, 0x6974017C, 0x6A610000,
    0x6A610188, 0x6B6F0000, 0x6B6F019A, 0x7A730000, 0x7A73009E, 0x7A73009C};

void vx_LOG_LogWriter::SetProductLanguageCode(unsigned code)
{
    // The whole value must match: 1 is not listed, so it reaches the throw and the former code
    // stays.
    for (unsigned c : language_codes) {
        if (c == code) {
            imp_->language_code = code;
            return;
        }
    }
    throw VXX_logging_illegal_argument("invalid argument:product_language_code", 0);
}

unsigned vx_LOG_LogWriter::GetProductLanguageCode() const { return imp_->language_code; }
unsigned vx_LOG_LogWriter::GetNumLogDevices() const { return imp_->device_count; }

void vx_LOG_LogWriter::AddLogDevice(vx_LOG_LogDevice* device)
{
    if (!device) {
        LogDebugMessage(1, "%s:%d vx_LOG_LogWriter::AddLogDevice, p_device==0!\n", SRC, __LINE__);
        throw VXX_logging_illegal_argument("invalid argument:NULL pointer", 0);
    }
    // This test comes before the search for duplicates, so a full writer throws even for a device
    // it already holds.
    if (imp_->device_count >= 8) {
        LogDebugMessage(1, "%s:%d vx_LOG_LogWriter::AddLogDevice, %u devices\n", SRC, __LINE__, imp_->device_count);
        throw VXX_logging_limit_exceeded("8 log devices have already been added to this log writer.", 0);
    }
    // A repeated device is ignored, which keeps its use count at one step per attachment.
    for (unsigned i = 0; i < imp_->device_count; ++i) {
        if (imp_->devices[i] == device) {
            LogDebugMessage(2, "%s:%d _vx_LOG_log_writer_imp::add_log_device, device already added!\n", SRC, __LINE__);
            return;
        }
    }
    imp_->devices[imp_->device_count++] = device;
    imp_->comm->increment_device_use_count(device->get_handle());
}

void vx_LOG_LogWriter::RemoveLogDevice(const vx_LOG_LogDevice* device)
{
    // Null is ignored here, and so is a device that is not attached, unlike in AddLogDevice.
    if (!device)
        return;
    for (unsigned i = 0; i < imp_->device_count; ++i) {
        if (imp_->devices[i] == device) {
            imp_->comm->decrement_device_use_count(device->get_handle());
            // Closes the gap and keeps the order. Removing B from A, B, C moves C to slot 1, then
            // slot 2 is cleared and the count becomes 2.
            for (unsigned j = i; j + 1 < imp_->device_count; ++j)
                imp_->devices[j] = imp_->devices[j + 1];
            imp_->devices[--imp_->device_count] = nullptr;
            break;
        }
    }
    LogDebugMessage(2, "%s:%d _vx_LOG_log_writer_imp::remove_log_device \n", SRC, __LINE__);
}

vx_LOG_LogDevice* vx_LOG_LogWriter::GetLogDevice(unsigned index) const
{
    // On a writer without devices even index 0 throws.
    if (index >= imp_->device_count)
        throw VXX_logging_index_out_of_bound("Illegal index provided", 0);
    return imp_->devices[index];
}

void vx_LOG_LogWriter::Enable(bool on) { imp_->enabled = on; }
bool vx_LOG_LogWriter::IsAsynchMode() const { return _vx_LOG_log_writer_imp::b_enable_asynch_; }
void vx_LOG_LogWriter::EnableAsynchMode(bool) {}

void vx_LOG_LogWriter::SetFilterParams(unsigned mask, unsigned level_high, unsigned level_low)
{
    // The argument order differs: this method takes the high level first, the filter the low one.
    imp_->filter.set_filter_log_level(level_low, level_high);
    imp_->filter.set_property_mask(mask);
}

void vx_LOG_LogWriter::ResetFilterParams() { imp_->filter.reset(); }
void vx_LOG_LogWriter::SetCallback(vx_LOG_EntryFilterCallback cb, void* user) { imp_->filter.set_callback(cb, user); }
void vx_LOG_LogWriter::RemoveCallback() { imp_->filter.set_callback(nullptr, nullptr); }
void vx_LOG_LogWriter::WriteEntry(const vx_LOG_LogEntry& entry) { imp_->write_entry(entry); }

void vx_LOG_LogWriter::WriteEntry(unsigned entry_id, unsigned log_level, ...)
{
    vx_LOG_LogEntry e(entry_id, log_level);
    va_list ap;
    va_start(ap, log_level);
    // va_end has to run in the function that called va_start, so an exception is caught, the list
    // closed and the exception thrown on.
    try {
        e._imp()->add_attributes(ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    imp_->write_entry(e);
}

void vx_LOG_LogWriter::WriteEntry(unsigned entry_id, unsigned log_level, va_list* args)
{
    vx_LOG_LogEntry e(entry_id, log_level);
    va_list copy;
    // Reading from a copy leaves the caller's list where it was; the caller still has to end it.
    va_copy(copy, *args);
    try {
        e._imp()->add_attributes(copy);
    } catch (...) {
        va_end(copy);
        throw;
    }
    va_end(copy);
    imp_->write_entry(e);
}
