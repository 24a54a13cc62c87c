// Tests of the substitutions: lookup order and case, argument checks, failed adds, clearing and freeing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "platform/host/host_control.h"
#include "tests/support/allocation_probe.h"

namespace {

std::u16string FoundValue(const CRegObject& registrar, const char16_t* name) {
    const platform::LPCWSTR value = registrar.Substitutions().Find(name);
    return value == nullptr ? u"<none>" : value;
}

// A second add under the same name in another case succeeds and is kept as a pair of its own, but
// lookups stop at the first. The count of 3 and the names at 0 and 1 show that nothing was merged
// or replaced.
TEST(SubstitutionTable, FirstPairOfAWholeNameWinsWithoutRegardToCase) {
    CRegObject registrar;
    std::u16string name = u"Module_Raw";
    std::u16string value = u"first";
    ASSERT_EQ(registrar.AddSubstitution(name.c_str(), value.c_str()), platform::S_OK);
    ASSERT_EQ(registrar.AddSubstitution(u"MODULE_RAW", u"second"), platform::S_OK);
    ASSERT_EQ(registrar.AddSubstitution(u"APPID", u""), platform::S_OK);
    // The pair holds copies of its own.
    name[0] = u'X';
    // Had the table kept the caller's pointers, the lookups below would now find "Xirst", or no
    // name at all for the first pair.
    value[0] = u'X';

    struct Row {
        const char16_t* name;
        const char16_t* value;
    };
    const Row rows[] = {
        {u"module_raw", u"first"},
        {u"Module_Raw", u"first"},
        {u"appid", u""},
        {u"Module", u"<none>"},  // a prefix of a stored name
        {u"Module_Raw_", u"<none>"},
        {u"", u"<none>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(host::Utf8FromUtf16(row.name));
        EXPECT_EQ(FoundValue(registrar, row.name), row.value);
    }
    const CSubstitutionTable& table = registrar.Substitutions();
    ASSERT_EQ(table.Count(), 3);
    EXPECT_EQ(std::u16string(table.NameAt(0)), u"Module_Raw");
    EXPECT_EQ(std::u16string(table.NameAt(1)), u"MODULE_RAW");
    EXPECT_EQ(std::u16string(table.ValueAt(1)), u"second");
}

// The probe sees no request, so the arguments must be checked before memory is taken; otherwise a
// refused add would have something to give back.
TEST(SubstitutionTable, NullArgumentsAreRefused) {
    CRegObject registrar;
    AllocationProbe probe;
    EXPECT_EQ(registrar.AddSubstitution(nullptr, u"v"), platform::E_INVALIDARG);
    EXPECT_EQ(registrar.AddSubstitution(u"n", nullptr), platform::E_INVALIDARG);
    EXPECT_EQ(registrar.AddSubstitution(nullptr, nullptr), platform::E_INVALIDARG);
    EXPECT_EQ(registrar.Substitutions().Count(), 0);
    EXPECT_TRUE(probe.Requests().empty());
}

// Whichever of an add's allocations fails, the add reports it, keeps nothing it took and leaves the
// table as it was; the same add succeeds once memory is there again.
TEST(SubstitutionTable, FailedAddLeavesTheTableUnchanged) {
    // This baseline is compared again at the very end, after the registrars of all rounds are
    // gone, to catch a leak that the checks inside a round miss.
    const std::size_t live = host::LiveTaskAllocations();
    // One successful add to an empty table is measured first, so the test does not fix the number
    // of allocations. The loops rely on later adds making at least as many requests: with fewer,
    // the last refused index would not be reached and the add would succeed.
    std::size_t requestsPerAdd = 0;
    {
        CRegObject registrar;
        AllocationProbe probe;
        ASSERT_EQ(registrar.AddSubstitution(u"A", u"1"), platform::S_OK);
        requestsPerAdd = probe.Requests().size();
    }
    ASSERT_GT(requestsPerAdd, 0u);
    // Starting from 0, 1 and 2 pairs covers both the first allocation of the table and its growth
    // while older pairs must survive.
    for (const int pairsBefore : {0, 1, 2}) {
        for (std::size_t refused = 0; refused < requestsPerAdd; ++refused) {
            SCOPED_TRACE(testing::Message() << pairsBefore << " pairs, request " << refused << " refused");
            CRegObject registrar;
            for (int index = 0; index < pairsBefore; ++index) {
                // The names follow the index: 0 gives "A" and 1 gives "B", so the check after the
                // failure can rebuild them and would notice pairs that changed places.
                const std::u16string name(1, static_cast<char16_t>(u'A' + index));
                ASSERT_EQ(registrar.AddSubstitution(name.c_str(), u"kept"), platform::S_OK);
            }
            const std::size_t liveBefore = host::LiveTaskAllocations();
            {
                // Requests are counted from 0 from the moment the probe is made, so the pairs
                // added above do not shift the index. The probe's scope ends before the retry,
                // which needs memory again.
                AllocationProbe probe(AllocationProbe::RefuseRequest(refused));
                EXPECT_EQ(registrar.AddSubstitution(u"New", u"value"), platform::E_OUTOFMEMORY);
            }
            EXPECT_EQ(host::LiveTaskAllocations(), liveBefore);
            const CSubstitutionTable& table = registrar.Substitutions();
            ASSERT_EQ(table.Count(), pairsBefore);
            for (int index = 0; index < pairsBefore; ++index) {
                EXPECT_EQ(std::u16string(table.NameAt(index)), std::u16string(1, static_cast<char16_t>(u'A' + index)));
                EXPECT_EQ(std::u16string(table.ValueAt(index)), u"kept");
            }
            EXPECT_EQ(FoundValue(registrar, u"new"), u"<none>");

            // The retry uses the same registrar, which shows that the failed add left the table
            // usable and not merely unchanged to look at.
            ASSERT_EQ(registrar.AddSubstitution(u"New", u"value"), platform::S_OK);
            EXPECT_EQ(table.Count(), pairsBefore + 1);
            EXPECT_EQ(FoundValue(registrar, u"new"), u"value");
        }
    }
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

// Clearing must return the allocation count to the starting level, so the table's own storage goes
// along with the pairs. A second clear of the empty table succeeds as well.
TEST(SubstitutionTable, ClearingAndDestructionFreeEveryPair) {
    const std::size_t live = host::LiveTaskAllocations();
    {
        CRegObject registrar;
        ASSERT_EQ(registrar.AddSubstitution(u"A", u"1"), platform::S_OK);
        ASSERT_EQ(registrar.AddSubstitution(u"B", u"2"), platform::S_OK);
        EXPECT_GT(host::LiveTaskAllocations(), live);
        EXPECT_EQ(registrar.ClearSubstitutions(), platform::S_OK);
        EXPECT_EQ(host::LiveTaskAllocations(), live);
        EXPECT_EQ(registrar.Substitutions().Count(), 0);
        EXPECT_EQ(FoundValue(registrar, u"A"), u"<none>");
        EXPECT_EQ(registrar.ClearSubstitutions(), platform::S_OK);

        // The table must accept pairs again after a clear. This one is left in place on purpose,
        // so that the destructor has something to free before the last count.
        ASSERT_EQ(registrar.AddSubstitution(u"C", u"3"), platform::S_OK);
        EXPECT_EQ(FoundValue(registrar, u"c"), u"3");
    }
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

}  // namespace
