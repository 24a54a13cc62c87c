// The code tables: each value and each name once, so that a code prints by the one name it has.
#include "platform/win_api.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace platform;

template <std::size_t Count>
void ExpectEachValueAndNameOnce(const NamedCode (&table)[Count]) {
    std::set<std::uint32_t> values;
    std::set<std::string> names;
    for (const NamedCode& entry : table) {
        EXPECT_TRUE(values.insert(entry.value).second) << entry.name;
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_EQ(FindCode(table, entry.value), &entry) << entry.name;
    }
}

TEST(CodeTables, EachValueAndNameIsWrittenOnce) {
    ExpectEachValueAndNameOnce(kWin32ErrorNames);
    ExpectEachValueAndNameOnce(kHResultNames);
    ExpectEachValueAndNameOnce(kExceptionCodeNames);
}

TEST(CodeTables, ConstantsAndNamesComeFromOneList) {
    EXPECT_STREQ(FindCode(kWin32ErrorNames, ERROR_REGISTRY_CORRUPT)->name, "ERROR_REGISTRY_CORRUPT");
    EXPECT_STREQ(FindCode(kHResultNames, static_cast<std::uint32_t>(DISP_E_EXCEPTION))->name, "DISP_E_EXCEPTION");
    EXPECT_STREQ(FindCode(kExceptionCodeNames, STATUS_ACCESS_VIOLATION)->words, "access violation");
    EXPECT_EQ(FindCode(kWin32ErrorNames, 0xFFFFu), nullptr);
    // The named HRESULTs of the Win32 facility are those codes made HRESULTs.
    EXPECT_EQ(E_ACCESSDENIED, HResultFromWin32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(E_HANDLE, HResultFromWin32(ERROR_INVALID_HANDLE));
    EXPECT_EQ(E_OUTOFMEMORY, HResultFromWin32(ERROR_OUTOFMEMORY));
    EXPECT_EQ(E_INVALIDARG, HResultFromWin32(ERROR_INVALID_PARAMETER));
}

}  // namespace
