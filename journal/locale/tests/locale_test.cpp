#include "vx_locale.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

TEST(Locale, ReadBackFollowsTableOrder)
{
    // 21 and 31 are numbers the enum can hold that name no locale; -1 is
    // past its range and cannot be made one.
    struct { int set; int read; } cases[] = {
        {0, 0}, {1, 1}, {9, 9}, {12, 12}, {14, 7}, {15, 7}, {16, 8}, {17, 17}, {18, 18}, {21, 18}, {31, 18}, {20, 20}};
    for (auto& c : cases) {
        vx_I18N_set_locale(static_cast<vx_Locale>(c.set));
        EXPECT_EQ(static_cast<int>(vx_I18N_get_locale()), c.read) << "set " << c.set;
    }
}

TEST(Locale, UnknownDefaultReadsAsUS)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("es", "ES"), status);
    EXPECT_EQ(vx_I18N_get_locale(), vx_LOCALE_US);
}
