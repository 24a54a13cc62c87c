// What the loader refuses, with the code and the one-line reason it gives, and an export patched to
// fail: the image's own code is what answers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/host/host_control.h"
#include "tests/image_loader/image_files.h"
#include "tests/support/registry_fixture.h"

namespace image_loader_test {
namespace {

using test_support::Win64Dll;

// Each row patches a fresh copy of the DLL in one way, writes it out and loads it through
// ExecutedImage. The copy must be refused with the row's code and a message containing the row's
// reason, so the rows pin the text as well as the code.
TEST(ImageRefusals, EachBadImageIsRefusedAtLoadWithItsReason) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    const Bytes original = ReadBytes(*dll);
    // ReadBytes gives an empty vector for a file it cannot open, and PeOffset reads four bytes at
    // 0x3C with no range check, so a short read has to end the test here.
    ASSERT_GT(original.size(), 4096u);
    const std::uint32_t pe = PeOffset(original);
    struct Row {
        const char* what;
        // Returns void because ASSERT_TRUE, which some rows use, leaves its function with a plain
        // return; that leaves the lambda only, not the test.
        std::function<void(Bytes&)> change;
        platform::DWORD code;
        std::string reason;  // a part of the message
    };
    // Offsets count from the PE signature: 4 bytes of signature, then the 20-byte file header with
    // the machine at pe + 4 and the characteristics at pe + 22, then the optional header at pe +
    // 24. Clearing bit 0x20 of the byte at pe + 23 clears 0x2000, the DLL flag. A cut at 0x30
    // falls before the 0x3C field that locates the signature.
    const Row rows[] = {
        {"a text file", [](Bytes& b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, platform::ERROR_BAD_EXE_FORMAT,
         "not a PE image: no MZ header"},
        {"an empty file", [](Bytes& b) { b.clear(); }, platform::ERROR_BAD_EXE_FORMAT, "not a PE image"},
        {"no PE signature", [pe](Bytes& b) { b[pe] = 'X'; }, platform::ERROR_BAD_EXE_FORMAT,
         "not a PE image: no PE signature"},
        {"an x86 image", [pe](Bytes& b) { Put16(b, pe + 4, 0x014C); }, platform::ERROR_BAD_EXE_FORMAT,
         "image for another machine: 0x14C (x86), not x86-64"},
        {"an ARM64 image", [pe](Bytes& b) { Put16(b, pe + 4, 0xAA64); }, platform::ERROR_BAD_EXE_FORMAT,
         "image for another machine: 0xAA64 (ARM64)"},
        {"a PE32 optional header", [pe](Bytes& b) { Put16(b, pe + 24, 0x10B); }, platform::ERROR_BAD_EXE_FORMAT,
         "not a PE32+ image"},
        {"a program", [pe](Bytes& b) { b[pe + 23] &= 0xDF; }, platform::ERROR_BAD_EXE_FORMAT, "not a DLL"},
        {"cut in the DOS header", [](Bytes& b) { b.resize(0x30); }, platform::ERROR_BAD_EXE_FORMAT,
         "truncated image: the DOS header"},
        {"cut in the optional header", [pe](Bytes& b) { b.resize(pe + 60); }, platform::ERROR_BAD_EXE_FORMAT,
         "truncated image: the optional header"},
        {"cut in the section data", [](Bytes& b) { b.resize(b.size() / 2); }, platform::ERROR_BAD_EXE_FORMAT,
         "truncated image: section"},
        // Bound at load, not found missing at the first call.
        {"an import the loader does not serve",
         [](Bytes& b) { ASSERT_TRUE(RenameString(b, "CharNextW", "CharNextX")); }, platform::ERROR_PROC_NOT_FOUND,
         "unserved import USER32.dll!CharNextX"},
        {"two unserved imports", [](Bytes& b) {
             ASSERT_TRUE(RenameString(b, "CharNextW", "CharNextX"));
             // With two names missing the message takes its plural form; the row matches only that
             // prefix, so it does not depend on the order in which the names are listed.
             ASSERT_TRUE(RenameString(b, "RegCloseKey", "RegCloseKez"));
         }, platform::ERROR_PROC_NOT_FOUND, "unserved imports "},
        {"an imported DLL that is not served",
         [](Bytes& b) { ASSERT_TRUE(RenameString(b, "USER32.dll", "USERXX.dll")); }, platform::ERROR_PROC_NOT_FOUND,
         "USERXX.dll!CharNextW"},
    };
    const TempFolder folder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starting from the original keeps one row's damage out of the next.
        Bytes bytes = original;
        row.change(bytes);
        const auto file = folder.Path() / "VorlenEventLogMessages.dll";
        ASSERT_TRUE(WriteBytes(file, bytes));
        const test_support::ExecutedImage image(file);
        EXPECT_FALSE(image.Ready());
        EXPECT_EQ(image.Refusal().code, row.code);
        EXPECT_NE(image.Error().find(row.reason), std::string::npos) << image.Error();
        EXPECT_EQ(image.Error().find('\n'), std::string::npos) << image.Error();
        // Checked while the image object still exists, so the refusal itself must leave nothing
        // loaded, not the destructor.
        EXPECT_EQ(image_loader::LoadedImageCount(), 0u);
    }
}

// The certificate table a signature appends is found by a file offset and never mapped: one that ends
// past the image's size loads, one that runs past the end of the file does not.
TEST(ImageCertificateTable, IsARangeOfTheFileNotOfTheImage) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    const Bytes original = ReadBytes(*dll);
    const std::uint32_t pe = PeOffset(original);
    // 24 bytes reach the optional header, 112 more its data directories, and 4 * 8 skips four
    // entries of two 32-bit fields: pe + 168 in all.
    const std::size_t entry = pe + 24 + 112 + 4 * 8;  // data directory 4 of the PE32+ optional header
    std::uint32_t sizeOfImage = 0;
    std::memcpy(&sizeOfImage, original.data() + pe + 24 + 56, 4);
    const auto fileEnd = static_cast<std::uint32_t>(original.size());
    // Appended table bytes; the first eight are a certificate entry's header (length, revision 2.0,
    // a PKCS#7 signature).
    const std::uint32_t appended = sizeOfImage;
    struct Row {
        const char* what;
        std::uint32_t offset, size;
        std::string refusal;  // empty: loads
    };
    // Every row's file is fileEnd + appended bytes long, so the first table ends exactly at its
    // end and the third one byte beyond. In the last, 0xFFFFFFF0 + 0x20 is 0x100000010, which
    // 32-bit arithmetic would cut to 0x10, an end that looks well inside the file.
    const Row rows[] = {
        {"a table ending past the image's size", fileEnd, appended, ""},
        {"a table of one entry's header", fileEnd, 8, ""},
        {"a table running one byte past the file", fileEnd, appended + 1, "the certificate table"},
        {"a table beyond the file, its end wrapping", 0xFFFFFFF0u, 0x20, "the certificate table (file offset 0xFFFFFFF0"},
    };
    const TempFolder folder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes = original;
        bytes.resize(bytes.size() + appended, 0);
        // Stored little-endian, the second word gives revision 0x0200 in its low half and type
        // 0x0002 in its high half.
        const std::uint32_t header[2] = {appended, 0x00020200u};
        std::memcpy(bytes.data() + fileEnd, header, sizeof header);
        std::memcpy(bytes.data() + entry, &row.offset, 4);
        std::memcpy(bytes.data() + entry + 4, &row.size, 4);
        const auto file = folder.Path() / "VorlenEventLogMessages.dll";
        ASSERT_TRUE(WriteBytes(file, bytes));
        // Rows that load also register and never unregister, so what an earlier row wrote is
        // cleared first.
        host::ResetRegistry();
        test_support::ExecutedImage image(file);
        if (row.refusal.empty()) {
            ASSERT_TRUE(image.Ready()) << image.Error();
            // Registering runs the image's code, which shows more than that its headers were
            // accepted.
            EXPECT_EQ(image.Register(), platform::S_OK);
        } else {
            EXPECT_FALSE(image.Ready());
            EXPECT_EQ(image.Refusal().code, platform::ERROR_BAD_EXE_FORMAT);
            EXPECT_NE(image.Error().find(row.refusal), std::string::npos) << image.Error();
        }
    }
}

// A file that cannot be opened is named, with the code the platform's loader gives for it.
TEST(ImageRefusals, AFileThatCannotBeOpenedIsNamedWithThePlatformsCode) {
    const TempFolder folder;
    std::ofstream(folder.Path() / "plain.txt") << "text";
    const struct {
        std::filesystem::path path;
        platform::DWORD code;
    } rows[] = {
        {folder.Path() / "absent.dll", platform::ERROR_FILE_NOT_FOUND},
        {folder.Path() / "absent" / "image.dll", platform::ERROR_PATH_NOT_FOUND},  // a folder that is not there
        {folder.Path() / "plain.txt" / "image.dll", platform::ERROR_PATH_NOT_FOUND},  // a file as a folder
        {folder.Path(), platform::ERROR_ACCESS_DENIED},
    };
    for (const auto& row : rows) {
        const test_support::ExecutedImage image(row.path);
        EXPECT_FALSE(image.Ready());
        EXPECT_EQ(image.Refusal().code, row.code) << row.path;
        EXPECT_NE(image.Error().find(row.path.string()), std::string::npos) << image.Error();
    }
}

// The result comes from the image's code: a copy whose export returns E_FAIL at once fails and writes
// nothing, while the unchanged export registers.
TEST(ImageExports, APatchedExportIsWhatAnswers) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    // The offset is in the file, not in memory: an export at RVA 0x1234, in a section mapped at
    // 0x1000 with its data at 0x400, would give 0x634.
    const auto offset = ExportFileOffset(*dll, "DllRegisterServer");
    ASSERT_TRUE(offset);
    Bytes bytes = ReadBytes(*dll);
    // E_FAIL is 0x80004005, so the six bytes written are B8 05 40 00 80 C3; the rest of the export
    // stays but is not reached.
    ReturnAtOnce(bytes, *offset, static_cast<std::uint32_t>(platform::E_FAIL));
    const TempFolder folder;
    const auto patched = folder.Path() / "VorlenEventLogMessages.dll";
    ASSERT_TRUE(WriteBytes(patched, bytes));
    host::ResetRegistry();
    // Taken after the reset as the baseline, so the test need not know how an empty registry is
    // written out.
    const std::string empty = host::ExportRegistryText();
    {
        test_support::ExecutedImage image(patched);
        ASSERT_TRUE(image.Ready()) << image.Error();
        EXPECT_EQ(image.Register(), platform::E_FAIL);
        EXPECT_EQ(host::ExportRegistryText(), empty);
        // Only DllRegisterServer was patched; the other export still runs its own code and
        // succeeds with nothing registered.
        EXPECT_EQ(image.Unregister(), platform::S_OK);
    }
    {
        test_support::ExecutedImage image(*dll);
        ASSERT_TRUE(image.Ready()) << image.Error();
        EXPECT_EQ(image.Register(), platform::S_OK);
        // Shows that a real registration changes the text, without which the equality for the
        // patched copy would prove nothing.
        EXPECT_NE(host::ExportRegistryText(), empty);
        EXPECT_EQ(image.Unregister(), platform::S_OK);
    }
    // Both images are gone by now, so this covers the failed registration as well as the full one.
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace image_loader_test
