// The store's own commit, recorded through its I/O seam: every state a power cut could leave (all that
// was flushed, plus any subset of the writes since the last flush) must recover, with the logs beside
// it, to the hive before the commit or after it. Recovery is the store's; the recovered hive is listed
// by libhivex.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stores/file_lock.h"
#include "stores/hive_commit.h"
#include "stores/hive_file.h"
#include "stores/hive_log.h"
#include "stores/hive_skeleton.h"
#include "tests/support/hive_log_writer.h"
#include "tests/support/recovered_hive.h"
#include "tests/support/temp_folder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
}

// Records a commit's writes and flushes without making them.
struct Recorder final : regscript::CommitIo {
    struct Step {
        enum class Kind { Write, Truncate, Flush } kind;
        int descriptor;
        std::uint64_t offset;
        Bytes data;
    };
    std::vector<Step> steps;

    bool Write(int descriptor, std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        steps.push_back({Step::Kind::Write, descriptor, offset, Bytes(data, data + size)});
        return true;
    }
    bool Truncate(int descriptor, std::uint64_t size) override {
        steps.push_back({Step::Kind::Truncate, descriptor, size, {}});
        return true;
    }
    bool Flush(int descriptor) override {
        steps.push_back({Step::Kind::Flush, descriptor, 0, {}});
        return true;
    }
    bool FlushFolder(int) override { return true; }
};

void Apply(const Recorder::Step& step, Bytes& file) {
    if (step.kind == Recorder::Step::Kind::Truncate) {
        file.resize(step.offset);
    } else if (step.kind == Recorder::Step::Kind::Write) {
        if (file.size() < step.offset + step.data.size()) file.resize(step.offset + step.data.size());
        std::memcpy(file.data() + step.offset, step.data.data(), step.data.size());
    }
}

// The hive the files in `folder` stand for once recovered, as libhivex lists it.
std::set<std::string> Recovered(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<regscript::LogFile> logs;
    std::string error;
    EXPECT_TRUE(regscript::FindLogs(descriptor, "SYSTEM", true, logs, error)) << error;
    const Bytes primary = ReadAll(folder / "SYSTEM");
    regscript::Recovery recovery;
    const bool recovered = regscript::RecoverHive(
        "SYSTEM", primary.data(), std::min<std::size_t>(primary.size(), 4096),
        [&primary](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
            if (offset > primary.size() || size > primary.size() - offset) return false;
            std::memcpy(out, primary.data() + offset, size);
            return true;
        },
        logs, recovery, error);
    for (const regscript::LogFile& log : logs) ::close(log.descriptor);
    ::close(descriptor);
    if (!recovered) return {"not recovered: " + error};
    return test_support::HiveListing(folder.string(), test_support::RecoveredHiveBytes(recovery, primary));
}

// A hive without logs (the commit makes .LOG1 and .LOG2, and writes the new format), and one with an
// old-format .LOG1 beside it (the commit rewrites it in the old format).
class HiveCommitCrash : public testing::TestWithParam<bool> {};

TEST_P(HiveCommitCrash, EveryStateAPowerCutLeavesRecoversToTheOldOrTheNewHive) {
    const bool oldFormat = GetParam();
    const test_support::TempFolder folder("hive-commit-crash");
    const std::filesystem::path hivePath = folder.Path() / "SYSTEM";
    std::string skeleton;
    std::string error;
    ASSERT_TRUE(regscript::SystemHiveBytes(u"SYSTEM", 1000, skeleton, error)) << error;
    const Bytes primary(skeleton.begin(), skeleton.end());
    WriteAll(hivePath, primary);
    if (oldFormat) WriteAll(folder.Path() / "SYSTEM.LOG1", test_support::OldFormatLog(primary, primary, 1, 1000));
    const std::set<std::string> before = test_support::HiveListing(hivePath.string());

    // The commit: a new key with values, one of them large enough to grow the hive by a bin.
    regscript::FileLock lock;
    ASSERT_TRUE(lock.Acquire(hivePath.string(), regscript::LockKind::Exclusive, false, std::chrono::milliseconds(0), error)) << error;
    regscript::HiveFiles files;
    regscript::HiveSource source;
    std::uint64_t fileBytes = 0;
    regscript::HiveFile hive;
    ASSERT_TRUE(files.Open(lock, hivePath.string(), error) && files.Read(source, fileBytes, error) &&
                hive.Open(std::move(source), fileBytes, "SYSTEM", error))
        << error;
    regscript::HiveNode key = 0;
    ASSERT_TRUE(hive.AddChild(hive.Root(), u"Crash", key, error)) << error;
    ASSERT_TRUE(hive.SetValues(key, {{u"Small", 4, {1, 2, 3, 4}}, {u"Large", 3, Bytes(9000, 0x77)}}, error)) << error;
    regscript::HiveCommitPlan plan;
    ASSERT_TRUE(regscript::PlanHiveCommit(files, hive, plan, error)) << error;
    ASSERT_EQ(plan.logBytes.size() > 516 && std::memcmp(plan.logBytes.data() + 512, "DIRT", 4) == 0, oldFormat);
    Recorder recorder;
    regscript::CommitProgress progress{};
    ASSERT_TRUE(regscript::CommitHive(plan, recorder, progress, error)) << error;

    // The new state, from every write made; the files as they were before any.
    std::map<int, std::filesystem::path> names{{plan.primary, hivePath}, {plan.log, folder.Path() / "SYSTEM.LOG1"}};
    std::map<int, Bytes> durable;
    for (const auto& [descriptor, path] : names) durable[descriptor] = ReadAll(path);
    const Bytes log2 = ReadAll(folder.Path() / "SYSTEM.LOG2");
    std::map<int, Bytes> all = durable;
    for (const auto& step : recorder.steps) Apply(step, all[step.descriptor]);
    const test_support::TempFolder state("hive-commit-state");
    for (const auto& [descriptor, path] : names) WriteAll(state.Path() / path.filename(), all[descriptor]);
    WriteAll(state.Path() / "SYSTEM.LOG2", log2);
    const std::set<std::string> after = Recovered(state.Path());
    ASSERT_NE(after, before);
    ASSERT_EQ(after.count("\\Crash"), 1u);

    int states = 0;
    std::vector<const Recorder::Step*> pending;
    for (std::size_t at = 0; at <= recorder.steps.size(); ++at) {
        const bool cut = at == recorder.steps.size() || recorder.steps[at].kind == Recorder::Step::Kind::Flush;
        if (!cut) {
            if (recorder.steps[at].kind != Recorder::Step::Kind::Flush) pending.push_back(&recorder.steps[at]);
            continue;
        }
        // Every subset of the writes since the last flush reached the disk.
        ASSERT_LE(pending.size(), 12u);
        for (std::size_t subset = 0; subset < (std::size_t{1} << pending.size()); ++subset) {
            std::map<int, Bytes> files = durable;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if ((subset >> i & 1) != 0) Apply(*pending[i], files[pending[i]->descriptor]);
            }
            for (const auto& [descriptor, path] : names) WriteAll(state.Path() / path.filename(), files[descriptor]);
            const std::set<std::string> listed = Recovered(state.Path());
            EXPECT_TRUE(listed == before || listed == after) << "after step " << at << ", writes " << subset << ": "
                                                             << *listed.begin();
            ++states;
        }
        // Only the flushed descriptor's writes are now durable; the others stay pending.
        if (at < recorder.steps.size()) {
            const int flushed = recorder.steps[at].descriptor;
            std::vector<const Recorder::Step*> still;
            for (const Recorder::Step* step : pending) {
                if (step->descriptor == flushed) {
                    Apply(*step, durable[step->descriptor]);
                } else {
                    still.push_back(step);
                }
            }
            pending = still;
        }
    }
    EXPECT_GT(states, 8);
}

INSTANTIATE_TEST_SUITE_P(Logs, HiveCommitCrash, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "OldFormatLog" : "NoLogs"; });

}  // namespace
