// Exceptions of the log framework: one tree rooted in vx_EXCEPTION_base,
// thrown by value, caught by reference.
#ifndef VX_EXCEPTION_H
#define VX_EXCEPTION_H

// Carries a text and an integer code from the point of failure to a handler, which chooses how
// widely to catch by the class it names. The derived classes add no data or behaviour; only their
// place in the tree tells them apart. Where a family and one of its members are both caught, the
// member's handler must come first, or the family's handler takes it.
class vx_EXCEPTION_base {
public:
    // message may be null: the hash table throws VXX_memory_alloc(nullptr, 0), for which
    // get_message() gives the empty text.
    vx_EXCEPTION_base(const char* message, int code);
    // Declared by hand because message_ is a raw pointer: a default copy would leave two objects
    // holding the same one, and throwing by value can copy.
    vx_EXCEPTION_base(const vx_EXCEPTION_base& other);
    vx_EXCEPTION_base& operator=(const vx_EXCEPTION_base& other);
    ~vx_EXCEPTION_base();

    // Never null: "" when the exception carries no text.
    const char* get_message() const;
    int get_code() const { return code_; }

private:
    char* message_;
    int code_;
};

// Makes a subclass whose constructor only forwards. Both arguments must be given, and the closing
// semicolon is left to the place of use.
#define VXX_DECLARE_EXCEPTION(name, base)                                   \
    class name : public base {                                              \
    public:                                                                 \
        name(const char* message, int code) : base(message, code) {}       \
        ~name() {}                                                          \
    }

VXX_DECLARE_EXCEPTION(VXX_memory_alloc, vx_EXCEPTION_base);

VXX_DECLARE_EXCEPTION(VXX_argument_all, vx_EXCEPTION_base);
VXX_DECLARE_EXCEPTION(VXX_illegal_argument, VXX_argument_all);
VXX_DECLARE_EXCEPTION(VXX_index_out_of_bounds, VXX_argument_all);

VXX_DECLARE_EXCEPTION(VXX_resource_all, vx_EXCEPTION_base);
VXX_DECLARE_EXCEPTION(VXX_out_of_disk_space, VXX_resource_all);

VXX_DECLARE_EXCEPTION(VXX_i18n_all, vx_EXCEPTION_base);
VXX_DECLARE_EXCEPTION(VXX_i18n_internal_error, VXX_i18n_all);

VXX_DECLARE_EXCEPTION(VXX_lock_all, vx_EXCEPTION_base);
VXX_DECLARE_EXCEPTION(VXX_semaphore_full, VXX_lock_all);
VXX_DECLARE_EXCEPTION(VXX_semaphore_permission, VXX_lock_all);
VXX_DECLARE_EXCEPTION(VXX_semaphore_other_error, VXX_lock_all);
VXX_DECLARE_EXCEPTION(VXX_flock_full, VXX_lock_all);
VXX_DECLARE_EXCEPTION(VXX_flock_permission, VXX_lock_all);
VXX_DECLARE_EXCEPTION(VXX_flock_other_error, VXX_lock_all);

VXX_DECLARE_EXCEPTION(VXX_logging_all, vx_EXCEPTION_base);
VXX_DECLARE_EXCEPTION(VXX_logging_misc, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_internal_error, VXX_logging_all);
// Not related to VXX_illegal_argument: a handler for VXX_argument_all does not catch it, while one
// for VXX_logging_all does.
VXX_DECLARE_EXCEPTION(VXX_logging_illegal_argument, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_missing_resource, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_invalid_log_level, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_index_out_of_bound, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_invalid_definition, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_attribute_not_found, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_entry_type_not_found, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_invalid_attribute_name, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_invalid_attribute_value, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_attribute_type_mismatch, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_invalid_message_string, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_limit_exceeded, VXX_logging_all);
// A sibling of VXX_logging_log_device_all and not a child, so a handler for that family lets it
// pass.
VXX_DECLARE_EXCEPTION(VXX_logging_log_device_error, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_file_operation_failed, VXX_logging_all);
// Can be caught at four levels: its own class, VXX_logging_file_operation_failed, VXX_logging_all
// and vx_EXCEPTION_base.
VXX_DECLARE_EXCEPTION(VXX_logging_file_not_found, VXX_logging_file_operation_failed);
VXX_DECLARE_EXCEPTION(VXX_logging_directory_operation_failed, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_directory_not_found, VXX_logging_directory_operation_failed);
VXX_DECLARE_EXCEPTION(VXX_logging_log_device_all, VXX_logging_all);
VXX_DECLARE_EXCEPTION(VXX_logging_log_device_misc, VXX_logging_log_device_all);
VXX_DECLARE_EXCEPTION(VXX_logging_log_device_io, VXX_logging_log_device_all);
VXX_DECLARE_EXCEPTION(VXX_logging_invalid_log_device, VXX_logging_log_device_all);
VXX_DECLARE_EXCEPTION(VXX_logging_log_device_not_found, VXX_logging_log_device_all);

#endif
