// A commit cut by a power failure at any instant: the writes and flushes of a commit (the store's own,
// through its I/O seam, and a model of the documented order) are recorded, every file state a cut could
// leave is built (see crash_states.h), and each must recover, through the store's log recovery, to the
// hive before the commit or to the hive after it, read by libhivex.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stores/file_lock.h"
#include "stores/hive_commit.h"
#include "stores/hive_commit_io.h"
#include "stores/hive_file.h"
#include "stores/hive_log.h"
#include "tests/stores/crash_states.h"
#include "tests/stores/hive_states.h"
#include "tests/support/hive_log_writer.h"
#include "tests/support/recovered_hive.h"
#include "tests/support/temp_folder.h"

namespace hive_log_test {
namespace {

using regscript::HivePage;
using regscript::LogFile;
using regscript::Recovery;
using Pages = std::map<std::uint32_t, HivePage>;

constexpr char kHive[] = "HIVE";

struct Recovered {
    bool ok = false;
    std::string error;
    Recovery recovery;
    std::vector<LogFile> logs;
};

// Recovers the hive of `folder` as the store does, through the product's FindLogs and RecoverHive.
Recovered RecoverIn(const std::string& folder) {
    Recovered result;
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Bytes primary = ReadFile(folder + "/" + kHive);
    if (!regscript::FindLogs(directory, kHive, true, result.logs, result.error)) {
        ::close(directory);
        return result;
    }
    const auto readPrimary = [&primary](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        if (offset > primary.size() || size > primary.size() - offset) return false;
        std::copy(primary.begin() + static_cast<std::ptrdiff_t>(offset), primary.begin() + static_cast<std::ptrdiff_t>(offset + size), out);
        return true;
    };
    result.ok = regscript::RecoverHive(kHive, primary.data(), std::min<std::size_t>(primary.size(), 4096), readPrimary,
                                       result.logs, result.recovery, result.error);
    for (const LogFile& log : result.logs) ::close(log.descriptor);
    ::close(directory);
    return result;
}

void WriteFiles(const std::string& folder, const FileSet& files) {
    for (const auto& [name, bytes] : files) {
        ::unlink((folder + "/" + name).c_str());
        if (bytes) {
            ASSERT_TRUE(WriteFile(folder + "/" + name, *bytes));
        }
    }
}

// What the hive of `files` reads as once recovered; a line saying why when it cannot be.
std::set<std::string> RecoveredListing(const std::string& folder, const FileSet& files) {
    WriteFiles(folder, files);
    const Recovered got = RecoverIn(folder);
    if (!got.ok) return {"not recovered: " + got.error};
    return test_support::HiveListing(folder, test_support::RecoveredHiveBytes(got.recovery, ReadFile(folder + "/" + kHive)));
}

// Records a commit's operations by file name.
class Recorder {
public:
    void Write(const std::string& file, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
        ops.push_back({FileOp::Kind::Write, file, offset, Bytes(data, data + size)});
    }
    void Truncate(const std::string& file, std::uint64_t size) { ops.push_back({FileOp::Kind::Truncate, file, size, {}}); }
    void Flush(const std::string& file) { ops.push_back({FileOp::Kind::Flush, file, 0, {}}); }
    void FlushFolder() { ops.push_back({FileOp::Kind::FlushFolder, "", 0, {}}); }

    std::vector<FileOp> ops;
};

HivePage WithSequences(HivePage block, std::uint32_t primary, std::uint32_t secondary, std::uint32_t binsSize) {
    Bytes bytes(block.begin(), block.end());
    test_support::PutU32(bytes, 0x28, binsSize);
    test_support::SetSequences(bytes, primary, secondary);
    std::copy(bytes.begin(), bytes.end(), block.begin());
    return block;
}

// The commit order the store follows, written out here as the tests' model of it: (0) a dirty primary's
// recovered pages in place, flushed, its base block N+1/N+1, flushed; (1) the log afresh, flushed, the
// folder flushed when the log is new; (2) the base block M+1/M, flushed; (3) the changed pages in place,
// flushed; (4) the base block M+1/M+1 with the new bins size, flushed.
void ModelCommit(const Recovery& recovery, const std::vector<std::string>& logNames, const Pages& pages,
                 std::uint32_t binsSize, Recorder& io) {
    HivePage base = recovery.baseBlock;
    std::uint32_t sequence = recovery.lastSequence;
    if (recovery.dirty) {
        for (const auto& [offset, page] : recovery.pages) io.Write(kHive, 4096 + offset, page.data(), page.size());
        io.Flush(kHive);
        base = WithSequences(base, sequence + 1, sequence + 1, recovery.binsSize);
        ++sequence;
        io.Write(kHive, 0, base.data(), base.size());
        io.Flush(kHive);
    }
    const bool created = recovery.logToRewrite < 0;
    const std::string log = created ? std::string(kHive) + ".LOG1" : logNames.at(static_cast<std::size_t>(recovery.logToRewrite));
    const std::vector<std::uint8_t> bytes = recovery.format == regscript::LogFormat::Old
                                                ? regscript::BuildOldLog(base, binsSize, pages)
                                                : regscript::BuildNewLog(base, sequence, binsSize, pages);
    io.Write(log, 0, bytes.data(), bytes.size());
    io.Truncate(log, bytes.size());
    io.Flush(log);
    if (created) io.FlushFolder();
    const HivePage dirty = WithSequences(base, sequence + 1, sequence, test_support::GetU32(Bytes(base.begin(), base.end()), 0x28));
    io.Write(kHive, 0, dirty.data(), dirty.size());
    io.Flush(kHive);
    for (const auto& [offset, page] : pages) io.Write(kHive, 4096 + offset, page.data(), page.size());
    io.Flush(kHive);
    const HivePage clean = WithSequences(base, sequence + 1, sequence + 1, binsSize);
    io.Write(kHive, 0, clean.data(), clean.size());
    io.Flush(kHive);
}

Pages AsPages(const test_support::LogPages& pages) {
    Pages result;
    for (const auto& [offset, page] : pages) std::copy(page.begin(), page.end(), result[offset].begin());
    return result;
}

struct CrashCase {
    const char* name;
    std::function<FileSet(const std::vector<Bytes>&)> before;
    int from, to;  // the states before and after the commit
};

Bytes At(const Bytes& hive, std::uint32_t primary, std::uint32_t secondary) {
    Bytes copy = hive;
    test_support::SetSequences(copy, primary, secondary);
    return copy;
}

Bytes NewLog(const std::vector<Bytes>& s, std::uint32_t sequence, std::vector<test_support::PlannedEntry> entries) {
    return test_support::NewFormatLog(s[0], sequence, entries).bytes;
}

const std::vector<CrashCase> kCrashCases = {
    // The commit rewrites LOG1, whose base block is the lower.
    {"CleanHiveWithTwoLogs",
     [](const std::vector<Bytes>& s) {
         return FileSet{{"HIVE", At(s[1], 10, 10)}, {"HIVE.LOG1", NewLog(s, 8, {})}, {"HIVE.LOG2", NewLog(s, 9, {})}};
     },
     1, 2},
    {"CleanHiveWithoutLogs", [](const std::vector<Bytes>& s) { return FileSet{{"HIVE", At(s[1], 10, 10)}}; }, 1, 3},
    // The primary is reconciled with its log before the commit's own log is written.
    {"DirtyHive",
     [](const std::vector<Bytes>& s) {
         return FileSet{{"HIVE", At(s[0], 11, 10)},
                        {"HIVE.LOG1", NewLog(s, 10, {{10, test_support::BinsSizeOf(s[1]), test_support::ChangedPages(s[0], s[1]), 0}})},
                        {"HIVE.LOG2", {}}};
     },
     1, 3},
    {"OldFormatLogs",
     [](const std::vector<Bytes>& s) {
         const Bytes primary = At(s[1], 10, 10);
         const std::uint64_t time = test_support::GetU32(primary, 0x0C) | std::uint64_t{test_support::GetU32(primary, 0x10)} << 32;
         return FileSet{{"HIVE", primary}, {"HIVE.LOG1", test_support::OldFormatLog(s[1], s[1], 9, time)}};
     },
     1, 2},
};

class HiveCrash : public ::testing::Test {
protected:
    void SetUp() override {
        states = MakeHiveStates(scratch.Path().string());
        ASSERT_EQ(states.size(), 4u);
    }
    test_support::TempFolder scratch{"hive-crash"};
    std::vector<Bytes> states;
};

// Every cut of `ops` over `before` recovers to `oldListing` or `newListing`, both of which occur, and
// the whole sequence gives `newListing`.
void ExpectEveryCutRecovers(const std::string& folder, const FileSet& before, const std::vector<FileOp>& ops,
                            const std::set<std::string>& created, const std::set<std::string>& oldListing,
                            const std::set<std::string>& newListing) {
    const std::vector<FileSet> cuts = CrashStates(before, ops, created);
    std::size_t asOld = 0, asNew = 0;
    for (const FileSet& cut : cuts) {
        for (const auto& [name, bytes] : cut) ::unlink((folder + "/" + name).c_str());
        const std::set<std::string> listing = RecoveredListing(folder, cut);
        asOld += listing == oldListing;
        asNew += listing == newListing;
        if (listing != oldListing && listing != newListing) {
            ADD_FAILURE() << "a cut of " << cuts.size() << " recovers to neither state: " << *listing.begin();
            return;
        }
    }
    FileSet after = before;
    for (const FileOp& op : ops) ApplyOp(after, op);
    EXPECT_EQ(RecoveredListing(folder, after), newListing);
    EXPECT_GT(asOld, 0u);
    EXPECT_GT(asNew, 0u);
    for (const auto& [name, bytes] : after) ::unlink((folder + "/" + name).c_str());
}

TEST_F(HiveCrash, EveryCutOfTheModelCommitRecoversToTheOldOrTheNewHive) {
    const std::string folder = scratch.Path().string();
    for (const CrashCase& row : kCrashCases) {
        SCOPED_TRACE(row.name);
        const FileSet before = row.before(states);
        WriteFiles(folder, before);
        const Recovered old = RecoverIn(folder);
        ASSERT_TRUE(old.ok) << old.error;
        std::vector<std::string> logNames;
        for (const LogFile& log : old.logs) logNames.push_back(log.name);
        const std::set<std::string> oldListing = test_support::HiveListing(folder, states[row.from]);
        ASSERT_EQ(RecoveredListing(folder, before), oldListing);

        Recorder io;
        ModelCommit(old.recovery, logNames, AsPages(test_support::ChangedPages(states[row.from], states[row.to])),
                    test_support::BinsSizeOf(states[row.to]), io);
        std::set<std::string> created;
        for (const FileOp& op : io.ops) {
            if (!op.file.empty() && !before.contains(op.file)) created.insert(op.file);
        }
        ExpectEveryCutRecovers(folder, before, io.ops, created, oldListing, test_support::HiveListing(folder, states[row.to]));
    }
}

// The store's own commit, recorded through its I/O seam while it writes the real files.
class RecordingIo final : public regscript::CommitIo {
public:
    bool Write(int descriptor, std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        ops.push_back({FileOp::Kind::Write, NameOf(descriptor), offset, Bytes(data, data + size)});
        return real.Write(descriptor, offset, data, size);
    }
    bool Truncate(int descriptor, std::uint64_t size) override {
        ops.push_back({FileOp::Kind::Truncate, NameOf(descriptor), size, {}});
        return real.Truncate(descriptor, size);
    }
    bool Flush(int descriptor) override {
        ops.push_back({FileOp::Kind::Flush, NameOf(descriptor), 0, {}});
        return real.Flush(descriptor);
    }
    bool FlushFolder(int folder) override {
        ops.push_back({FileOp::Kind::FlushFolder, "", 0, {}});
        return real.FlushFolder(folder);
    }

    std::vector<FileOp> ops;

private:
    static std::string NameOf(int descriptor) {
        std::error_code ignored;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), ignored).filename().string();
    }
    regscript::SystemCommitIo real;
};

// The hive's own files in `folder`: the primary and its logs.
FileSet HiveFilesIn(const std::string& folder) {
    FileSet files;
    for (const char* name : {"HIVE", "HIVE.LOG1", "HIVE.LOG2", "HIVE.LOG"}) {
        if (std::filesystem::exists(folder + "/" + name)) files[name] = ReadFile(folder + "/" + name);
    }
    return files;
}

// A run's changes: keys added below the root, each with a number and `bytes` bytes of data.
struct RunChange {
    const char* name;
    int keys;
    std::size_t bytes;
};

TEST_F(HiveCrash, EveryCutOfTheStoresCommitRecoversToTheOldOrTheNewHive) {
    const std::string folder = scratch.Path().string();
    // One key in a new bin; sixteen keys over many pages and bins.
    for (const RunChange change : {RunChange{"OneKey", 1, 5000}, RunChange{"ManyKeys", 16, 3000}})
    for (const CrashCase& row : kCrashCases) {
        SCOPED_TRACE(std::string(change.name) + " " + row.name);
        const FileSet original = row.before(states);
        WriteFiles(folder, original);
        const std::set<std::string> oldListing = RecoveredListing(folder, original);

        // A run that adds a key with two values, as the store makes and commits it.
        std::vector<FileOp> ops;
        FileSet before;
        {
            regscript::FileLock lock;
            regscript::HiveFiles files;
            regscript::HiveSource source;
            regscript::HiveFile hive;
            std::uint64_t fileBytes = 0;
            std::string error;
            ASSERT_TRUE(lock.Acquire(folder + "/HIVE", regscript::LockKind::Exclusive, false, std::chrono::seconds(5), error)) << error;
            ASSERT_TRUE(files.Open(lock, folder + "/HIVE", error) && files.Read(source, fileBytes, error) &&
                        hive.Open(std::move(source), fileBytes, "HIVE", error))
                << error;
            for (int key = 0; key < change.keys; ++key) {
                regscript::HiveNode added = 0;
                const std::u16string name = u"Added" + std::u16string(key == 0 ? u"" : std::u16string(1, u'A' + key % 26) + char16_t(u'0' + key / 26));
                ASSERT_TRUE(hive.AddChild(hive.Root(), name, added, error) &&
                            hive.SetValues(added, {{u"Number", 4, {7, 0, 0, 0}}, {u"Bytes", 3, Bytes(change.bytes, 0x5A)}}, error))
                    << error;
            }
            regscript::HiveCommitPlan plan;
            ASSERT_TRUE(regscript::PlanHiveCommit(files, hive, plan, error)) << error;
            before = HiveFilesIn(folder);
            RecordingIo io;
            regscript::CommitProgress progress = regscript::CommitProgress::Nothing;
            ASSERT_TRUE(regscript::CommitHive(plan, io, progress, error)) << error;
            files.KeepCreatedLogs();
            ops = io.ops;
        }
        std::set<std::string> created;
        for (const auto& [name, bytes] : before) {
            if (!original.contains(name)) created.insert(name);
        }
        // The new hive: the old one and the added keys, nothing else.
        const std::set<std::string> newListing = RecoveredListing(folder, HiveFilesIn(folder));
        std::set<std::string> added;
        std::set_difference(newListing.begin(), newListing.end(), oldListing.begin(), oldListing.end(),
                            std::inserter(added, added.end()));
        ASSERT_TRUE(std::includes(newListing.begin(), newListing.end(), oldListing.begin(), oldListing.end()));
        ASSERT_EQ(added.size(), static_cast<std::size_t>(3 * change.keys));
        WriteFiles(folder, before);
        ExpectEveryCutRecovers(folder, before, ops, created, oldListing, newListing);
    }
}

}  // namespace
}  // namespace hive_log_test
