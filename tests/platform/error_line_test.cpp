// Error lines: the buffer and the string form give the same text, the buffer form cuts without
// overrunning, and a system call's line names the error number's text.
#include "platform/host/error_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(ErrorLine, BufferAndStringGiveOneTextAndOnlyTheBufferCuts) {
    char line[16];
    host::LineInto(line, "section %s at 0x%X", ".text", 0x1000u);
    EXPECT_STREQ(line, "section .text a");  // cut at the buffer, terminated
    EXPECT_EQ(host::Line("section %s at 0x%X", ".text", 0x1000u), "section .text at 0x1000");

    const std::string longName(400, 'n');
    EXPECT_EQ(host::Line("%s!", longName.c_str()), longName + "!");  // no fixed limit on the string form

    char exact[6];
    host::LineInto(exact, "%d", 12345);
    EXPECT_STREQ(exact, "12345");
}

TEST(ErrorLine, SystemErrorNamesTheNumberGivenOrErrno) {
    EXPECT_EQ(host::SystemError("cannot open x", ENOENT), "cannot open x: No such file or directory");
    errno = EACCES;
    EXPECT_EQ(host::SystemError("cannot open y"), "cannot open y: Permission denied");
}

}  // namespace
