// Recovering dirty hives from their logs: a table of primaries and logs (written by the tests' own log
// writer) checked by the keys and values the recovered hive holds; finding the logs in a folder; and the
// logs the product builds for a commit, read back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stores/hive_log.h"
#include "stores/marvin32.h"
#include "tests/stores/hive_states.h"
#include "tests/support/hive_log_writer.h"
#include "tests/support/recovered_hive.h"
#include "tests/support/temp_folder.h"

namespace hive_log_test {
namespace {

using regscript::LogFile;
using test_support::HiveListing;
using regscript::Recovery;
using test_support::ChangedPages;
using test_support::NewFormatLog;
using test_support::PlannedEntry;
using test_support::SetSequences;

TEST(Marvin32, GivesTheLogsCheckValues) {
    const std::uint8_t zeros[4] = {};
    std::uint8_t counting[32];
    for (std::uint8_t i = 0; i < 32; ++i) counting[i] = i;
    EXPECT_EQ(regscript::Marvin32(nullptr, 0), 0xb39efca403966e08ull);
    EXPECT_EQ(regscript::Marvin32(zeros, 4), 0x2400585e2d116fbfull);
    EXPECT_EQ(regscript::Marvin32(counting, 32), 0xc64feee425c2e24cull);
    // The tests' own copy, the log writer's independent reference, agrees.
    EXPECT_EQ(test_support::ReferenceMarvin32(counting, 32), 0xc64feee425c2e24cull);
}

// A folder holding a primary "HIVE" and its logs.
class HiveFolder {
public:
    HiveFolder() : folder("hive-log") {}
    [[nodiscard]] std::string Path() const { return folder.Path().string(); }
    void Put(const std::string& name, const Bytes& bytes) const { ASSERT_TRUE(WriteFile(Path() + "/" + name, bytes)); }

private:
    test_support::TempFolder folder;
};

struct Recovered {
    bool ok = false;
    std::string error;
    Recovery recovery;
    std::vector<std::string> logNames;
};

// Finds the logs of "HIVE" and recovers it through the product's code, as the store does.
Recovered RecoverFolder(const std::string& folder) {
    Recovered result;
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int primary = ::openat(directory, "HIVE", O_RDONLY | O_CLOEXEC);
    std::vector<LogFile> logs;
    EXPECT_TRUE(regscript::FindLogs(directory, "HIVE", true, logs, result.error)) << result.error;
    const Bytes head = ReadFile(folder + "/HIVE");
    const auto readPrimary = [primary](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        return ::pread(primary, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    };
    result.ok = regscript::RecoverHive("HIVE", head.data(), std::min<std::size_t>(head.size(), 4096), readPrimary, logs,
                                       result.recovery, result.error);
    for (const LogFile& log : logs) {
        result.logNames.push_back(log.name);
        ::close(log.descriptor);
    }
    ::close(primary);
    ::close(directory);
    return result;
}

// The bins of a hive's file, without its base block.
Bytes Bins(const Bytes& hive) {
    return Bytes(hive.begin() + 4096, hive.begin() + 4096 + std::min<std::size_t>(test_support::BinsSizeOf(hive), hive.size() - 4096));
}

// The hive's states and what the rows make of them.
class States {
public:
    explicit States(std::vector<Bytes> states) : states(std::move(states)) {}
    const Bytes& operator[](int index) const { return states.at(static_cast<std::size_t>(index)); }
    // The entry numbered `sequence` that takes the hive from state `from` to state `to`.
    PlannedEntry Entry(std::uint32_t sequence, int from, int to) const {
        return {sequence, test_support::BinsSizeOf((*this)[to]), ChangedPages((*this)[from], (*this)[to]), 0};
    }
    // State `index`'s file as a primary at `primary`/`secondary`.
    Bytes Primary(int index, std::uint32_t primary, std::uint32_t secondary) const {
        Bytes hive = (*this)[index];
        SetSequences(hive, primary, secondary);
        return hive;
    }

private:
    std::vector<Bytes> states;
};

class HiveLogs : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<Bytes> made = MakeHiveStates(scratch.Path());
        ASSERT_EQ(made.size(), 4u) << "libhivex could not make the hive's states";
        states.emplace(std::move(made));
    }

    HiveFolder scratch;
    std::optional<States> states;
};

using Files = std::map<std::string, Bytes>;

// One row: the files of the folder, and the state the recovered hive must read as (-1: refused, with
// `expect` in the error) or the notes it must carry.
struct LogCase {
    const char* name;
    std::function<Files(const States&)> files;
    int state;
    std::uint32_t lastSequence;
    std::vector<std::string> expect;  // in the notes, or in the error of a refusal
};

// Flips a byte of entry `index`'s pages, so its hash no longer matches.
Bytes WithBadHash(test_support::WrittenLog log, std::size_t index) {
    log.bytes.at(log.entryAt.at(index) + 40 + 8 + 100) ^= 0x55;
    return log.bytes;
}

Bytes WithDamagedBaseBlock(Bytes hive) {
    hive.at(0x30) ^= 0x01;  // the file name: only the checksum sees it
    return hive;
}

const std::vector<LogCase> kLogCases = {
    {"CleanHiveIgnoresItsLogs",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 10, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), h.Entry(11, 1, 2)}).bytes}};
     },
     0, 10, {}},
    {"DirtyAcrossBothLogs",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), h.Entry(11, 1, 2)}).bytes},
                                             {"HIVE.LOG2", NewFormatLog(h[0], 12, {h.Entry(12, 2, 3)}).bytes}};
     },
     3, 12, {"HIVE.LOG1: applied 10-11", "HIVE.LOG2: applied 12"}},
    // The log of the later entries is LOG1: the lower base block still goes first.
    {"HigherBaseBlockFirst",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 12, {h.Entry(12, 2, 3)}).bytes},
                                             {"HIVE.LOG2", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), h.Entry(11, 1, 2)}).bytes}};
     },
     3, 12, {"HIVE.LOG2: applied 10-11", "HIVE.LOG1: applied 12"}},
    // The second log does not continue the first: it is left.
    {"SecondLogNotContinuing",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1)}).bytes},
                                             {"HIVE.LOG2", NewFormatLog(h[0], 13, {h.Entry(13, 1, 3)}).bytes}};
     },
     1, 10, {"HIVE.LOG2: not applied (sequence 13 does not follow 10)"}},
    {"OldFormatLog",
     [](const States& h) {
         const Bytes primary = h.Primary(0, 11, 10);
         return Files{
             {"HIVE", primary}, {"HIVE.LOG1", test_support::OldFormatLog(h[0], h[2], 11, test_support::GetU32(primary, 0x0C) |
                                                                         std::uint64_t{test_support::GetU32(primary, 0x10)} << 32)}};
     },
     2, 11, {"HIVE.LOG1: applied its dirty pages (old format)"}},
    {"DamagedBaseBlockRestored",
     [](const States& h) {
         return Files{{"HIVE", WithDamagedBaseBlock(h.Primary(1, 10, 10))},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 9, {h.Entry(9, 0, 1)}).bytes},
                                             {"HIVE.LOG2", NewFormatLog(h[1], 11, {h.Entry(11, 1, 2), h.Entry(12, 2, 3)}).bytes}};
     },
     3, 12, {"HIVE: base block restored from HIVE.LOG2", "HIVE.LOG2: applied 11-12"}},
    {"BadHashInEntryN",
     [](const States& h) {
         return Files{
             {"HIVE", h.Primary(0, 11, 10)},
             {"HIVE.LOG1", WithBadHash(NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), h.Entry(11, 1, 2), h.Entry(12, 2, 3)}), 2)}};
     },
     2, 11, {"HIVE.LOG1: applied 10-11, stopped at entry 12: hash mismatch"}},
    {"Gap",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), h.Entry(12, 1, 3)}).bytes}};
     },
     1, 10, {"HIVE.LOG1: applied 10, stopped at entry 11: gap (sequence 12 where 11 was due)"}},
    {"BinsSizeNotWholePages",
     [](const States& h) {
         PlannedEntry odd = h.Entry(11, 1, 2);
         odd.binsSize += 512;
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), odd}).bytes}};
     },
     1, 10, {"stopped at entry 11: bins size"}},
    {"PageCountZero",
     [](const States& h) {
         return Files{
             {"HIVE", h.Primary(0, 11, 10)},
             {"HIVE.LOG1", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), PlannedEntry{11, 0x3000, {}, 0}}).bytes}};
     },
     1, 10, {"stopped at entry 11: page count 0"}},
    {"ReferenceOutsideTheBins",
     [](const States& h) {
         PlannedEntry outside = h.Entry(11, 1, 2);
         outside.binsSize = test_support::BinsSizeOf(h[1]) - 0x1000;
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1), outside}).bytes}};
     },
     1, 10, {"stopped at entry 11: reference"}},
    // The pair is unusable (LOG1 empty, LOG2 missing): the single .LOG applies.
    {"SingleLogWhenThePairIsUnusable",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", {}},
                                             {"HIVE.LOG", NewFormatLog(h[0], 10, {h.Entry(10, 0, 2)}).bytes}};
     },
     2, 10, {"HIVE.LOG: applied 10"}},
    {"DirtyWithoutLogs",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)}};
     },
     -1, 0, {"HIVE: the hive is dirty (sequence numbers 11/10) and no log can be applied: HIVE.LOG1: missing; HIVE.LOG2: missing"}},
    {"DirtyWithUnusableLogs",
     [](const States& h) {
         Bytes damaged = NewFormatLog(h[0], 10, {h.Entry(10, 0, 1)}).bytes;
         damaged.at(0x30) ^= 1;
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", damaged},
                                             {"HIVE.LOG2", NewFormatLog(h[0], 8, {h.Entry(8, 0, 1)}).bytes}};
     },
     -1, 0, {"sequence numbers 11/10", "HIVE.LOG1: bad base block (checksum)", "HIVE.LOG2: not eligible (sequence 8 < 10)"}},
    {"HashMismatchAtTheFirstEntry",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", WithBadHash(NewFormatLog(h[0], 10, {h.Entry(10, 0, 1)}), 0)},
                                             {"HIVE.LOG2", {}}};
     },
     -1, 0, {"HIVE.LOG1: hash mismatch at its first entry (10); HIVE.LOG2: empty"}},
    // A log of a base block alone (the file ends there).
    {"LogWithoutEntries",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)}, {"HIVE.LOG2", NewFormatLog(h[0], 10, {}).bytes}};
     },
     -1, 0, {"HIVE.LOG1: missing; HIVE.LOG2: no entry"}},
    // A valid LOG1, even one that cannot be applied, keeps the single .LOG out.
    {"SingleLogUnusedBesideAValidPair",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", NewFormatLog(h[0], 8, {h.Entry(8, 0, 1)}).bytes},
                                             {"HIVE.LOG", NewFormatLog(h[0], 10, {h.Entry(10, 0, 1)}).bytes}};
     },
     -1, 0, {"HIVE.LOG1: not eligible (sequence 8 < 10)", "HIVE.LOG: not used"}},
    {"OldFormatLogOfAnotherTime",
     [](const States& h) {
         return Files{{"HIVE", h.Primary(0, 11, 10)},
                                             {"HIVE.LOG1", test_support::OldFormatLog(h[0], h[2], 11, 12345)}};
     },
     -1, 0, {"HIVE.LOG1: not eligible (last written time differs from the hive's)"}},
    {"DamagedBaseBlockWithoutLogs",
     [](const States& h) {
         return Files{{"HIVE", WithDamagedBaseBlock(h.Primary(0, 10, 10))}};
     },
     -1, 0, {"HIVE: the hive's base block is damaged (checksum, sequence numbers 10/10) and no log can restore it"}},
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace

TEST_F(HiveLogs, RecoversEachCaseToItsState) {
    for (const LogCase& row : kLogCases) {
        SCOPED_TRACE(row.name);
        const HiveFolder folder;
        for (const auto& [name, bytes] : row.files(*states)) folder.Put(name, bytes);
        const Recovered got = RecoverFolder(folder.Path());
        if (row.state < 0) {
            EXPECT_FALSE(got.ok);
            for (const std::string& part : row.expect) EXPECT_NE(got.error.find(part), std::string::npos) << got.error;
            continue;
        }
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.recovery.dirty, row.lastSequence != 10 || row.state != 0);
        EXPECT_EQ(got.recovery.lastSequence, row.lastSequence);
        for (const std::string& part : row.expect) {
            EXPECT_NE(Joined(got.recovery.notes).find(part), std::string::npos) << Joined(got.recovery.notes);
        }
        const Bytes hive = test_support::RecoveredHiveBytes(got.recovery, ReadFile(folder.Path() + "/HIVE"));
        EXPECT_EQ(HiveListing(folder.Path(), hive), HiveListing(folder.Path(), (*states)[row.state]));
        EXPECT_TRUE(Bins(hive) == Bins((*states)[row.state]));
        // The base block to write from now on: a clean primary at the state's number.
        EXPECT_EQ(test_support::GetU32(hive, 0x04), row.lastSequence);
        EXPECT_EQ(test_support::GetU32(hive, 0x08), row.lastSequence);
        EXPECT_EQ(test_support::GetU32(hive, 0x1C), 0u);
        EXPECT_EQ(test_support::GetU32(hive, 0x1FC), test_support::ReferenceChecksum(hive));
    }
}

}  // namespace hive_log_test

namespace hive_log_test {
namespace {

// Which log files FindLogs takes for a hive named "HIVE", or why it refuses the folder.
struct FindCase {
    const char* name;
    std::vector<std::string> files;  // "NAME" a file, "NAME/" a folder, "NAME>TARGET" a link
    std::vector<std::string> found;
    const char* error;
};

const std::vector<FindCase> kFindCases = {
    {"InTheirOrder", {"HIVE.LOG", "HIVE.LOG2", "HIVE.LOG1"}, {"HIVE.LOG1", "HIVE.LOG2", "HIVE.LOG"}, nullptr},
    {"AnyCase", {"hive.Log2", "Hive.log", "HIVE.LOG3", "HIVE.LOG1.bak"}, {"hive.Log2", "Hive.log"}, nullptr},
    {"ExactCaseFirst", {"HIVE.LOG1", "hive.log1", "Hive.Log1"}, {"HIVE.LOG1"}, nullptr},
    {"TwoDifferingInCase", {"hive.log1", "HIVE.log1"}, {}, "differ only in case"},
    {"Link", {"HIVE.LOG2>elsewhere"}, {}, "HIVE.LOG2: the log is a link"},
    {"Folder", {"HIVE.LOG/"}, {}, "HIVE.LOG: the log is not a regular file"},
};

TEST(FindLogs, TakesTheLogsBesideTheHiveByTheCaseRules) {
    for (const FindCase& row : kFindCases) {
        SCOPED_TRACE(row.name);
        const HiveFolder folder;
        folder.Put("elsewhere", {});
        for (const std::string& file : row.files) {
            const std::string path = folder.Path() + "/" + file.substr(0, file.find_first_of("/>"));
            if (file.back() == '/') {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            } else if (file.find('>') != std::string::npos) {
                ASSERT_EQ(::symlink(file.substr(file.find('>') + 1).c_str(), path.c_str()), 0);
            } else {
                folder.Put(file, {1, 2, 3});
            }
        }
        const int directory = ::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::vector<LogFile> logs;
        std::string error;
        const bool found = regscript::FindLogs(directory, "HIVE", false, logs, error);
        std::vector<std::string> names;
        for (const LogFile& log : logs) {
            names.push_back(log.name);
            EXPECT_EQ(log.size, 3u);
            ::close(log.descriptor);
        }
        ::close(directory);
        if (row.error != nullptr) {
            EXPECT_FALSE(found);
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
            EXPECT_TRUE(logs.empty());
        } else {
            EXPECT_TRUE(found) << error;
            EXPECT_EQ(names, row.found);
        }
    }
}

regscript::HivePage AsPage(const Bytes& bytes, std::size_t at = 0) {
    regscript::HivePage page{};
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4096), page.begin());
    return page;
}

std::map<std::uint32_t, regscript::HivePage> AsPages(const test_support::LogPages& pages) {
    std::map<std::uint32_t, regscript::HivePage> result;
    for (const auto& [offset, page] : pages) result[offset] = AsPage(page);
    return result;
}

// A recovered bin that is not sound becomes an empty bin of its size; a page in no bin, an empty bin up
// to the next.
TEST_F(HiveLogs, ReplacesUnsoundRecoveredBinsByEmptyOnes) {
    const States& h = *states;
    PlannedEntry entry = h.Entry(10, 1, 2);
    const std::uint32_t newBin = test_support::BinsSizeOf(h[1]);
    const std::uint32_t newBinSize = test_support::GetU32(h[2], 4096 + newBin + 8);
    ASSERT_TRUE(entry.pages.contains(newBin));
    test_support::PutU32(entry.pages[newBin], 0x20, 3);  // its first cell's size
    // Past the bins: a page of no bin, then a sound bin of one page.
    const std::uint32_t strayAt = test_support::BinsSizeOf(h[2]);
    entry.pages[strayAt] = Bytes(4096, 0xAB);
    Bytes sound(4096);
    std::memcpy(sound.data(), "hbin", 4);
    test_support::PutU32(sound, 4, strayAt + 0x2000);
    test_support::PutU32(sound, 8, 0x1000);
    test_support::PutU32(sound, 0x20, 0x1000 - 0x20);
    entry.pages[strayAt + 0x2000] = sound;
    entry.binsSize = strayAt + 0x3000;

    scratch.Put("HIVE", h.Primary(1, 11, 10));
    scratch.Put("HIVE.LOG1", NewFormatLog(h[1], 10, {entry}).bytes);
    const Recovered got = RecoverFolder(scratch.Path());
    ASSERT_TRUE(got.ok) << got.error;
    const Bytes hive = test_support::RecoveredHiveBytes(got.recovery, ReadFile(scratch.Path() + "/HIVE"));
    const auto expectEmptyBin = [&](std::uint32_t at, std::uint32_t size) {
        EXPECT_EQ(std::string(hive.begin() + 4096 + at, hive.begin() + 4100 + at), "hbin");
        EXPECT_EQ(test_support::GetU32(hive, 4096 + at + 4), at);
        EXPECT_EQ(test_support::GetU32(hive, 4096 + at + 8), size);
        EXPECT_EQ(test_support::GetU32(hive, 4096 + at + 0x20), size - 0x20);
    };
    expectEmptyBin(newBin, newBinSize);
    expectEmptyBin(strayAt, 0x2000);
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), hive.begin() + 4096 + strayAt + 0x2000));
    EXPECT_EQ(std::count_if(got.recovery.notes.begin(), got.recovery.notes.end(),
                            [](const std::string& note) { return note.find("was not sound") != std::string::npos; }),
              2);
    // The bins the entry left sound hold what it wrote.
    EXPECT_TRUE(std::equal(hive.begin() + 4096, hive.begin() + 4096 + newBin, h[2].begin() + 4096));
}

// An old-format log stops at the first group of pages whose bin, once laid over, has no sound header;
// the bins before it stand.
TEST_F(HiveLogs, OldFormatStopsAtABinWithoutItsHeader) {
    const States& h = *states;
    const Bytes primary = h.Primary(0, 11, 10);
    const std::uint64_t writtenAt = test_support::GetU32(primary, 0x0C) | std::uint64_t{test_support::GetU32(primary, 0x10)} << 32;
    Bytes after = h[2];
    const std::uint32_t newBin = test_support::BinsSizeOf(h[1]);
    after.at(4096 + newBin + 4) ^= 0x10;  // the new bin's own offset
    scratch.Put("HIVE", primary);
    scratch.Put("HIVE.LOG1", test_support::OldFormatLog(h[0], after, 11, writtenAt));
    const Recovered got = RecoverFolder(scratch.Path());
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_NE(Joined(got.recovery.notes).find("stopped at the page at " ), std::string::npos) << Joined(got.recovery.notes);
    // The bins before the new one hold state 2's bytes; the hive ends where they end.
    const Bytes hive = test_support::RecoveredHiveBytes(got.recovery, ReadFile(scratch.Path() + "/HIVE"));
    EXPECT_EQ(got.recovery.binsSize, newBin);
    EXPECT_TRUE(std::equal(hive.begin() + 4096, hive.end(), h[2].begin() + 4096));
}

// The logs the store writes for a commit, beside the old primary, recover to the new state; their
// entry carries the hashes the tests' own Marvin32 computes.
TEST_F(HiveLogs, BuiltLogsRecoverToTheCommittedState) {
    const States& h = *states;
    const Bytes primary = h.Primary(0, 10, 10);
    const auto pages = AsPages(ChangedPages(h[0], h[2]));
    const std::uint32_t binsSize = test_support::BinsSizeOf(h[2]);
    const std::vector<std::uint8_t> newLog = regscript::BuildNewLog(AsPage(primary), 10, binsSize, pages);
    const std::vector<std::uint8_t> oldLog = regscript::BuildOldLog(AsPage(primary), binsSize, pages);

    ASSERT_GE(newLog.size(), 512u + 40u + 512u);
    const std::uint32_t entrySize = test_support::GetU32(newLog, 512 + 4);
    ASSERT_EQ(newLog.size(), 512u + entrySize + 512u);
    EXPECT_EQ(test_support::GetU32(newLog, 512 + 12), 10u);
    EXPECT_EQ(test_support::GetU32(newLog, 512 + 16), binsSize);
    const std::uint64_t hash1 = test_support::GetU32(newLog, 512 + 24) | std::uint64_t{test_support::GetU32(newLog, 512 + 28)} << 32;
    const std::uint64_t hash2 = test_support::GetU32(newLog, 512 + 32) | std::uint64_t{test_support::GetU32(newLog, 512 + 36)} << 32;
    EXPECT_EQ(hash1, test_support::ReferenceMarvin32(newLog.data() + 512 + 40, entrySize - 40));
    EXPECT_EQ(hash2, test_support::ReferenceMarvin32(newLog.data() + 512, 32));
    EXPECT_TRUE(std::all_of(newLog.end() - 512, newLog.end(), [](std::uint8_t b) { return b == 0; }));

    for (const auto& [format, log] : {std::pair{"new", newLog}, std::pair{"old", oldLog}}) {
        SCOPED_TRACE(format);
        const HiveFolder folder;
        folder.Put("HIVE", h.Primary(0, 11, 10));
        folder.Put("HIVE.LOG2", log);
        const Recovered got = RecoverFolder(folder.Path());
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.recovery.lastSequence, 10u);
        const Bytes hive = test_support::RecoveredHiveBytes(got.recovery, ReadFile(folder.Path() + "/HIVE"));
        EXPECT_EQ(HiveListing(folder.Path(), hive), HiveListing(folder.Path(), h[2]));
        EXPECT_EQ(got.recovery.format, std::string(format) == "new" ? regscript::LogFormat::New : regscript::LogFormat::Old);
    }
}

// The refusal names each log beside the hive as the caller names the hive, folder and all.
TEST_F(HiveLogs, NamesTheLogsBesideTheHiveAsItIsNamed) {
    const Bytes primary = states->Primary(0, 11, 10);
    const std::vector<LogFile> logs = {{"HIVE.LOG2", -1, 0}};
    Recovery recovery;
    std::string error;
    EXPECT_FALSE(regscript::RecoverHive("some/folder/HIVE", primary.data(), 4096,
                                        [](std::uint64_t, std::uint8_t*, std::size_t) { return false; }, logs, recovery, error));
    EXPECT_NE(error.find("no log can be applied: some/folder/HIVE.LOG1: missing; some/folder/HIVE.LOG2: empty"),
              std::string::npos)
        << error;
}

// Bit 0 of the recovered base block's flags (transactions pending) is the last applied entry's.
TEST_F(HiveLogs, TakesThePendingFlagFromTheLastAppliedEntry) {
    const States& h = *states;
    for (const std::uint32_t last : {0u, 1u}) {
        SCOPED_TRACE(last);
        PlannedEntry first = h.Entry(10, 0, 1), second = h.Entry(11, 1, 2);
        first.flags = 1 - last;
        second.flags = last;
        const HiveFolder folder;
        folder.Put("HIVE", h.Primary(0, 11, 10));
        folder.Put("HIVE.LOG1", NewFormatLog(h[0], 10, {first, second}).bytes);
        const Recovered got = RecoverFolder(folder.Path());
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.recovery.baseBlock[0x90] & 1, last);
    }
}

// Which log the next commit rewrites: the one with the lower base block, an unusable one first; and the
// format it writes, that of the newest usable log.
TEST_F(HiveLogs, ChoosesTheLogToRewriteAndItsFormat) {
    const States& h = *states;
    const Bytes newAt12 = NewFormatLog(h[0], 12, {}).bytes, newAt10 = NewFormatLog(h[0], 10, {}).bytes;
    const Bytes oldAt11 = test_support::OldFormatLog(h[0], h[0], 11, 0);
    struct Row {
        const char* name;
        Files logs;
        int rewrite;
        regscript::LogFormat format;
    };
    const std::vector<Row> rows = {
        {"NoLogs", {}, -1, regscript::LogFormat::New},
        {"LowerSecond", {{"HIVE.LOG1", newAt12}, {"HIVE.LOG2", newAt10}}, 1, regscript::LogFormat::New},
        {"EmptyFirstOfTwo", {{"HIVE.LOG1", newAt10}, {"HIVE.LOG2", {}}}, 1, regscript::LogFormat::New},
        {"OnlyOne", {{"HIVE.LOG2", newAt10}}, 0, regscript::LogFormat::New},
        {"OldNewest", {{"HIVE.LOG1", newAt10}, {"HIVE.LOG2", oldAt11}}, 0, regscript::LogFormat::Old},
        {"SingleOldLog", {{"HIVE.LOG", oldAt11}}, -1, regscript::LogFormat::Old},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HiveFolder folder;
        folder.Put("HIVE", h.Primary(0, 10, 10));
        for (const auto& [name, bytes] : row.logs) folder.Put(name, bytes);
        const Recovered got = RecoverFolder(folder.Path());
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_FALSE(got.recovery.dirty);
        EXPECT_EQ(got.recovery.logToRewrite, row.rewrite);
        EXPECT_EQ(got.recovery.format, row.format);
    }
}

}  // namespace
}  // namespace hive_log_test
