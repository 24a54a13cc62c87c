// The stepping test executables run with a CharNextW that joins combining marks to the character before.
#include <gtest/gtest.h>

#include "platform/win_api.h"

TEST(CombiningStep, MarksJoinTheCharacterBefore) {
    const char16_t text[] = u"e\u0301\u0300x\U0001F600\u0301y";
    EXPECT_EQ(platform::CharNextW(text), text + 3);
    EXPECT_EQ(platform::CharNextW(text + 4), text + 7);
}
