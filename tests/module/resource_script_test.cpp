// Tests of CRegObject::RunScriptFromResource against a fixture module carrying scripts of chosen sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "platform/host/host_control.h"
#include "tests/module/module_test_support.h"
#include "tests/support/allocation_probe.h"

namespace {

using module_test::Canonical;

// Runs registry scripts stored as module resources through the registrar and compares the whole
// exported registry with an expected text. The table test walks one success on each side of a text
// buffer limit and then the steps that can fail, and the second test starts from the registered
// state and undoes it. Both seed the registry with LoadRegistry before the run, so the export
// afterwards shows exactly what the script changed. A failing row must leave the seeded text as it
// was.
constexpr platform::WORD kEmptyScript = 200;
constexpr platform::WORD kMissingScript = 999;

const std::string kUntouched = "[HKEY_CURRENT_USER\\Existing]\n\"Kept\"=\"yes\"\n";

// Only 511 and 512 are meaningful sizes. 511 is written as hexadecimal 1ff, and any other value
// gives the text for 512, which is hexadecimal 200.
std::string Written(int size) {
    return kUntouched + "\n[HKEY_CURRENT_USER\\VorlenFixture]\n\"Size\"=dword:" +
           (size == 511 ? std::string("000001ff") : std::string("00000200")) + "\n";
}

TEST(RunScriptFromResource, LoadsConvertsAndRunsOrFailsAtTheRightStep) {
    module_test::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string notAnImage = (folder.Path() / "notes.txt").string();
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the loader opens the file.
    std::ofstream(notAnImage) << "HKCU { Made }\n";
    const std::string missing = (folder.Path() / "missing.so").string();
    const std::string fixture = VORLEN_SCRIPT_FIXTURE;

    struct Row {
        const char* what;
        std::string file;
        platform::WORD resource;
        bool refuseHeapText;
        platform::HRESULT result;
        std::string after;
    };
    // The resource numbers 511 and 512 are also the script lengths in bytes, which the heap size
    // calculation below relies on.
    const Row rows[] = {
        {"fits the fixed text storage", fixture, 511, false, platform::S_OK, Written(511)},
        {"takes a heap text block", fixture, 512, false, platform::S_OK, Written(512)},
        // Only the 512-byte script asks for a heap block, so only it can run out of memory.
        {"fixed storage needs no heap", fixture, 511, true, platform::S_OK, Written(511)},
        {"heap text refused", fixture, 512, true, platform::E_OUTOFMEMORY, kUntouched},
        // Converting zero bytes fails, and its error is what comes back.
        {"empty resource", fixture, kEmptyScript, false, platform::HResultFromWin32(platform::ERROR_INVALID_PARAMETER),
         kUntouched},
        {"missing resource", fixture, kMissingScript, false,
         platform::HResultFromWin32(platform::ERROR_RESOURCE_NAME_NOT_FOUND), kUntouched},
        {"not an image", notAnImage, 511, false, platform::HResultFromWin32(platform::ERROR_BAD_EXE_FORMAT),
         kUntouched},
        {"missing file", missing, 511, false, platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND), kUntouched},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string expected = Canonical(row.after);
        module_test::LoadRegistry(kUntouched);
        const std::u16string file = host::Utf16FromUtf8(row.file);
        // The heap text of an n-byte script is n + 1 units.
        const std::size_t heapTextBytes = (std::size_t{row.resource} + 1) * sizeof(char16_t);
        // Taken after the registry is seeded, so the comparison at the end counts only blocks that
        // the run itself left behind.
        const std::size_t live = host::LiveTaskAllocations();
        std::vector<std::size_t> requests;
        {
            // Only a request of exactly the text block's size is refused, so other allocations
            // still succeed. For script 512 that size is 513 units of 2 bytes, 1026 bytes.
            AllocationProbe probe([&](std::size_t, std::size_t size) { return row.refuseHeapText && size == heapTextBytes; });
            CRegObject registrar;
            EXPECT_EQ(registrar.RunScriptFromResource(file.c_str(), platform::MAKEINTRESOURCEW(row.resource),
                                                      u"REGISTRY", true),
                      row.result);
            // Copied out here because the probe ends with this block and the checks below still
            // need the list.
            requests = probe.Requests();
        }
        // A refused request is recorded too, so the row that runs out of memory also counts as
        // having asked. For script 511 the search is for 1024 bytes and must find nothing.
        const bool askedForHeapText = std::count(requests.begin(), requests.end(), heapTextBytes) > 0;
        EXPECT_EQ(askedForHeapText, row.resource == 512);
        EXPECT_EQ(host::ExportRegistryText(), expected);
        EXPECT_EQ(host::LiveTaskAllocations(), live);
        module_test::ExpectNothingOpen();
    }
}

TEST(RunScriptFromResource, UnregistersWithTheSameScript) {
    // The seed is the state that registering script 512 leaves. The last argument, false, is what
    // turns the same script into a removal, and the unrelated key has to survive it.
    module_test::LoadRegistry(Written(512));
    const std::u16string file = host::Utf16FromUtf8(VORLEN_SCRIPT_FIXTURE);
    CRegObject registrar;
    EXPECT_EQ(registrar.RunScriptFromResource(file.c_str(), platform::MAKEINTRESOURCEW(512), u"REGISTRY", false),
              platform::S_OK);
    EXPECT_EQ(host::ExportRegistryText(), Canonical(kUntouched));
    module_test::ExpectNothingOpen();
}

}  // namespace
