// Message texts of entries: choosing the text, splitting it into tokens and
// filling the placeholders, through ICU or plainly.
#ifndef VX_LOG_MESSAGE_H
#define VX_LOG_MESSAGE_H

#include "vx_log_definition.h"
#include "vx_string.h"

#include <unicode/unistr.h>
#include <vector>

class _vx_LOG_log_entry_imp;

enum { _VX_LITERAL_TOKEN = 0, _VX_FMT_SPECIFIER_TOKEN = 1, _VX_ARG_SPECIFIER_TOKEN = 2 };

struct _vx_LOG_msg_token {
    unsigned type;
    vx_String text;            // literal text (UTF-8) or attribute name
    icu::UnicodeString utext;  // literal text of the Unicode form
    unsigned char letter;      // format letter
};

typedef std::vector<_vx_LOG_msg_token> _vx_LOG_msg_token_list;

class _vx_LOG_log_message {
public:
    static void set_resource_path(const char* path);
    static const char* get_resource_path();
    static icu::UnicodeString _get_string(const char* id);
    static void _tokenize_string(const icu::UnicodeString& text, _vx_LOG_msg_token_list& list);
    static void _tokenize_vxString(const vx_String& text, _vx_LOG_msg_token_list& list);
    static unsigned _get_number_of_attributes(const _vx_LOG_msg_token_list& list);
    static icu::UnicodeString _get_message_string(const _vx_LOG_log_entry_imp& entry,
                                                  const _vx_LOG_log_definition& def, bool use_default,
                                                  unsigned selector);
    static vx_String _get_message_vxString(const _vx_LOG_log_entry_imp& entry, const _vx_LOG_log_definition& def,
                                           bool use_default, unsigned selector);
    static icu::UnicodeString get_message(const _vx_LOG_log_entry_imp& entry, const _vx_LOG_log_definition& def,
                                          bool use_default, unsigned selector);
    static vx_String get_vxString_message(const _vx_LOG_log_entry_imp& entry, const _vx_LOG_log_definition& def,
                                          bool use_default, unsigned selector);
};

#endif
