/*
 * Converts between the framework's locale numbers and ICU's default locale, which is shared by the
 * whole process. Setting maps a number to an ICU locale; reading runs the same mapping backwards
 * by trial, so one table serves both directions.
 */
#include "vx_locale.h"
#include "vx_exception.h"

#include <unicode/locid.h>

static const icu::Locale& locale_of(int value)
{
    switch (value) {
    case 0: return icu::Locale::getEnglish();
    case 1: return icu::Locale::getFrench();
    case 2: return icu::Locale::getGerman();
    case 3: return icu::Locale::getItalian();
    case 4: return icu::Locale::getJapanese();
    case 5: return icu::Locale::getKorean();
    case 6: return icu::Locale::getChinese();
    case 7: return icu::Locale::getSimplifiedChinese();
    case 8: return icu::Locale::getTraditionalChinese();
    case 9: return icu::Locale::getFrance();
    case 10: return icu::Locale::getGermany();
    case 11: return icu::Locale::getItaly();
    case 12: return icu::Locale::getJapan();
    case 13: return icu::Locale::getKorea();
    case 14: return icu::Locale::getChina();
    case 15: return icu::Locale::getPRC();
    case 16: return icu::Locale::getTaiwan();
    case 17: return icu::Locale::getUK();
    case 19: return icu::Locale::getCanada();
    case 20: return icu::Locale::getCanadaFrench();
    // Takes in 18 and any number outside the table.
    default: return icu::Locale::getUS();
    }
}

void vx_I18N_set_locale(vx_Locale locale)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale_of(static_cast<int>(locale)), status);
    if (U_FAILURE(status))
        throw VXX_i18n_internal_error("vx_I18N_set_locale:  Locale::setDefault() failed!", 0);
}

vx_Locale vx_I18N_get_locale()
{
    const icu::Locale& current = icu::Locale::getDefault();
    // The lowest matching number wins. ICU has one locale for China and PRC, so setting 15 does
    // not read back as 15.
    for (int v = 0; v <= 20; ++v) {
        if (current == locale_of(v))
            return static_cast<vx_Locale>(v);
    }
    // A default locale outside the table is reported as US.
    return vx_LOCALE_US;
}
