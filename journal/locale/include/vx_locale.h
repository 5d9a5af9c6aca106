// Locale numbers of the log framework, mapped onto ICU's default locale.
#ifndef VX_LOCALE_H
#define VX_LOCALE_H

// The numbers are a contract with locale.cpp, which switches on the bare values and searches 0 to
// 20. A new entry needs a case there and a higher search limit; otherwise it is treated as US
// English.
enum vx_Locale {
    vx_LOCALE_ENGLISH = 0,
    vx_LOCALE_FRENCH = 1,
    vx_LOCALE_GERMAN = 2,
    vx_LOCALE_ITALIAN = 3,
    vx_LOCALE_JAPANESE = 4,
    vx_LOCALE_KOREAN = 5,
    vx_LOCALE_CHINESE = 6,
    vx_LOCALE_SIMPLIFIED_CHINESE = 7,
    vx_LOCALE_TRADITIONAL_CHINESE = 8,
    vx_LOCALE_FRANCE = 9,
    vx_LOCALE_GERMANY = 10,
    vx_LOCALE_ITALY = 11,
    vx_LOCALE_JAPAN = 12,
    vx_LOCALE_KOREA = 13,
    vx_LOCALE_CHINA = 14,
    vx_LOCALE_PRC = 15,
    vx_LOCALE_TAIWAN = 16,
    vx_LOCALE_UK = 17,
    vx_LOCALE_US = 18,
    vx_LOCALE_CANADA = 19,
    vx_LOCALE_CANADA_FRENCH = 20
};

void vx_I18N_set_locale(vx_Locale locale);
vx_Locale vx_I18N_get_locale();

#endif
