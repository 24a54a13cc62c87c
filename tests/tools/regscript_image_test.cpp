// regscript register and unregister of the Windows DLL run the image's own code through the image
// loader; --read-script runs its script resource through the host engine instead.
#include <gtest/gtest.h>

#include "tests/image_loader/image_files.h"
#include "tests/support/registry_fixture.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

using image_loader_test::Bytes;

const std::string kHeader = test_support::kRegistryHeader;

std::string Registered(const std::string& path) { return kHeader + test_support::RegisteredSource(path); }

class RegscriptImage : public testing::Test {
protected:
    void SetUp() override {
        dll = test_support::Win64Dll();
        if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    }
    // A copy of the DLL in the scratch folder, changed by `change`.
    std::string Copy(const std::string& name, void (*change)(Bytes&, const std::filesystem::path&)) {
        Bytes bytes = image_loader_test::ReadBytes(*dll);
        change(bytes, *dll);
        const auto file = folder.Path() / name;
        EXPECT_TRUE(image_loader_test::WriteBytes(file, bytes));
        return file.string();
    }

    std::optional<std::filesystem::path> dll;
    ScratchFolder folder;
};

TEST_F(RegscriptImage, RegisterRunsTheImagesOwnExportAndUnregisterUndoesIt) {
    const std::string registry = (folder.Path() / "registry.txt").string();
    const ToolResult registered = RunTool({"register", "--registry", registry, dll->string()});
    EXPECT_EQ(registered.ResultLine(), "regscript: 0x00000000 S_OK") << registered.err;
    EXPECT_EQ(registered.exitStatus, 0);
    EXPECT_EQ(Canonical(ReadFile(registry)),
              Canonical(Registered(std::filesystem::absolute(*dll).lexically_normal().string())));
    const ToolResult unregistered = RunTool({"unregister", "--registry", registry, dll->string()});
    EXPECT_EQ(unregistered.ResultLine(), "regscript: 0x00000000 S_OK") << unregistered.err;
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(kHeader + "[" + test_support::kEventLogSystem + "]\n"));
}

// A copy whose DllRegisterServer returns E_FAIL at once fails and writes nothing: the image's code
// answered. Its script resource is unchanged, so --read-script still registers it.
TEST_F(RegscriptImage, APatchedExportThatFailsFailsAndReadScriptStillRuns) {
    const std::string patched = Copy("VorlenEventLogMessages.dll", [](Bytes& bytes, const std::filesystem::path& dll) {
        const auto offset = image_loader_test::ExportFileOffset(dll, "DllRegisterServer");
        ASSERT_TRUE(offset);
        image_loader_test::ReturnAtOnce(bytes, *offset, 0x80004005u);
    });
    const std::string registry = (folder.Path() / "registry.txt").string();
    const ToolResult failed = RunTool({"register", "--registry", registry, patched});
    EXPECT_EQ(failed.ResultLine(), "regscript: 0x80004005 E_FAIL") << failed.err;
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(kHeader));
    const ToolResult read = RunTool({"register", "--read-script", "--registry", registry, patched});
    EXPECT_EQ(read.ResultLine(), "regscript: 0x00000000 S_OK") << read.err;
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(Registered(patched)));
}

// A fault in the image's DllRegisterServer ends the call, not the tool: a line names the fault, the
// result line follows, and what the image wrote before the fault is written back, as after any
// failed run.
TEST_F(RegscriptImage, AFaultingImageGivesAResultLineNamingTheFault) {
    const auto faulting = test_support::TestImage("faults.dll");
    if (!faulting) GTEST_SKIP() << test_support::kNoTestImage;
    const std::string registry = (folder.Path() / "registry.txt").string();
    const ToolResult failed = RunTool({"register", "--registry", registry, faulting->string()});
    EXPECT_EQ(failed.ResultLine(), "regscript: 0x8000FFFF E_UNEXPECTED") << failed.err;
    EXPECT_EQ(failed.exitStatus, 1);
    ASSERT_EQ(failed.LinesBeforeResult().size(), 1u) << failed.err;
    const std::string line = failed.LinesBeforeResult()[0];
    EXPECT_TRUE(line.starts_with("regscript: the image ended the call of DllRegisterServer: the image raised access "
                                 "violation (0xC0000005) at offset 0x")) << line;
    EXPECT_TRUE(line.ends_with(" of faults.dll, writing address 0x0, which none of its frames handled")) << line;
    EXPECT_EQ(Canonical(ReadFile(registry)),
              Canonical(kHeader + "[HKEY_CURRENT_USER\\Software\\FaultingImage]\n\"Before\"=dword:00000001\n"));
}

// An image whose code returns with the registers the convention keeps changed registers all the
// same, with its result line; one whose DllUnregisterServer returns with its stack pointer moved
// gives a line saying so and its result line.
TEST_F(RegscriptImage, AnImageThatBreaksTheConventionGivesAResultLine) {
    const auto image = test_support::TestImage("conventions.dll");
    if (!image) GTEST_SKIP() << test_support::kNoTestImage;
    const std::string registry = (folder.Path() / "registry.txt").string();
    const ToolResult registered = RunTool({"register", "--registry", registry, image->string()});
    EXPECT_EQ(registered.ResultLine(), "regscript: 0x00000000 S_OK") << registered.err;
    EXPECT_EQ(registered.exitStatus, 0);
    EXPECT_EQ(Canonical(ReadFile(registry)),
              Canonical(kHeader + "[HKEY_CURRENT_USER\\Software\\ClobberingImage]\n\"Written\"=dword:00000001\n"));
    const ToolResult unregistered = RunTool({"unregister", "--registry", registry, image->string()});
    EXPECT_EQ(unregistered.ResultLine(), "regscript: 0x8000FFFF E_UNEXPECTED") << unregistered.err;
    EXPECT_EQ(unregistered.exitStatus, 1);
    ASSERT_EQ(unregistered.LinesBeforeResult().size(), 1u) << unregistered.err;
    const std::string line = unregistered.LinesBeforeResult()[0];
    EXPECT_TRUE(line.starts_with("regscript: the image ended the call of DllUnregisterServer: the image's function "
                                 "at 0x")) << line;
    EXPECT_TRUE(line.ends_with(" returned with its stack pointer moved by +16 bytes")) << line;
}

// An import the loader does not serve is refused before any of the image's code runs, naming it.
TEST_F(RegscriptImage, AnUnservedImportIsRefusedAtLoadAndNamed) {
    const std::string patched = Copy("renamed.dll", [](Bytes& bytes, const std::filesystem::path&) {
        ASSERT_TRUE(image_loader_test::RenameString(bytes, "CharNextW", "CharNextX"));
    });
    const ToolResult refused = RunTool({"register", "--dry-run", patched});
    EXPECT_EQ(refused.ResultLine(), "regscript: 0x8007007F ERROR_PROC_NOT_FOUND") << refused.err;
    EXPECT_EQ(refused.exitStatus, 1);
    ASSERT_EQ(refused.LinesBeforeResult().size(), 1u) << refused.err;
    EXPECT_NE(refused.LinesBeforeResult()[0].find("USER32.dll!CharNextX"), std::string::npos) << refused.err;
    EXPECT_NE(refused.LinesBeforeResult()[0].find("--read-script"), std::string::npos) << refused.err;
    EXPECT_EQ(RunTool({"register", "--dry-run", "--read-script", patched}).ResultLine(), "regscript: 0x00000000 S_OK");
}

// A file that is no image has no script resource either: the refusal does not point at --read-script.
TEST_F(RegscriptImage, AFileThatIsNoImageIsRefusedWithoutTheReadScriptHint) {
    const auto file = folder.Path() / "notes.dll";
    ASSERT_TRUE(image_loader_test::WriteBytes(file, Bytes{'h', 'e', 'l', 'l', 'o', '\n'}));
    const ToolResult refused = RunTool({"register", "--dry-run", file.string()});
    EXPECT_EQ(refused.ResultLine(), "regscript: 0x800700C1 ERROR_BAD_EXE_FORMAT") << refused.err;
    ASSERT_EQ(refused.LinesBeforeResult().size(), 1u) << refused.err;
    EXPECT_EQ(refused.LinesBeforeResult()[0].find("--read-script"), std::string::npos) << refused.err;
}

TEST_F(RegscriptImage, ReadScriptIsRefusedForAHostLibrary) {
#ifdef VORLEN_HOST_LIBRARY
    const ToolResult result = RunTool({"register", "--read-script", VORLEN_HOST_LIBRARY});
    EXPECT_EQ(result.exitStatus, 2);
#endif
}

}  // namespace
}  // namespace regscript_test
