// A hive's files, each opened once through its folder, and the commit of a run's changes into the
// primary in place through a log: planned whole before the first byte is written, then written in the
// order that leaves, at any instant, a hive that recovery brings to the old state or to the new one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stores/file_lock.h"
#include "stores/hive_commit_io.h"
#include "stores/hive_file.h"
#include "stores/hive_log.h"

namespace regscript {

// The primary of a locked hive and the logs beside it. The folder is opened once, the primary and the
// logs once each relative to it without following a link in their last component; every later read
// and write goes through these descriptors. Closes them when it goes.
class HiveFiles {
public:
    HiveFiles() = default;
    HiveFiles(const HiveFiles&) = delete;
    HiveFiles& operator=(const HiveFiles&) = delete;
    ~HiveFiles();

    // Opens the folder of `lock`'s file and that file (read-write when it may be written, else
    // read-only: a dry run of a read-only hive works, its commit is refused), checked to be the file the
    // lock holds, and finds its logs. False with a one-line `error` naming `named`.
    [[nodiscard]] bool Open(const FileLock& lock, const std::string& named, std::string& error);

    // What the run reads: the base block and, for a dirty primary, what its logs recover. False with a
    // one-line `error` for a dirty hive that cannot be recovered (nothing is written).
    [[nodiscard]] bool Read(HiveSource& source, std::uint64_t& fileBytes, std::string& error);

    [[nodiscard]] int Folder() const { return folder; }
    [[nodiscard]] int Primary() const { return primary; }
    [[nodiscard]] const std::string& Named() const { return named; }
    [[nodiscard]] std::uint64_t PrimaryBytes() const { return static_cast<std::uint64_t>(status.st_size); }

    // Opens or creates the log the next commit rewrites (a hive without .LOG1/.LOG2 gets both, .LOG2
    // empty, with the primary's owner, group and mode). False with `error`; what it created it removes.
    [[nodiscard]] bool PrepareLog(int& log, bool& created, std::string& error);
    // Removes the logs PrepareLog created.
    void RemoveCreatedLogs();
    // The logs PrepareLog created are kept from now on.
    void KeepCreatedLogs() { created.clear(); }

    [[nodiscard]] const Recovery& Recovered() const { return recovery; }

private:
    [[nodiscard]] bool CreateLog(const std::string& name, int& descriptor, std::string& error);

    int folder = -1;
    int primary = -1;
    bool writable = false;
    std::string named;     // the hive as the command line names it
    std::string baseName;  // its name in the folder
    struct stat status {};
    std::vector<LogFile> logs;
    Recovery recovery;
    std::vector<std::string> created;  // names of logs this run made
    std::vector<int> createdDescriptors;
};

// Everything a commit writes, worked out before it writes anything.
struct HiveCommitPlan {
    int folder = -1;
    int primary = -1;
    std::uint64_t primaryBytes = 0;  // the primary's size as the run found it
    std::string name;  // for messages
    int log = -1;
    bool logCreated = false;  // the folder is flushed after the log is written
    HivePage baseBlock{};     // as the run read it: the primary's, or the recovered one (N/N)
    // A dirty primary is first brought to the recovered state in place (step 0).
    bool reconcile = false;
    HivePages recoveredPages;
    std::uint32_t recoveredBinsSize = 0;
    HivePages pages;  // the changed pages, over the (recovered) hive
    std::uint32_t binsSize = 0;
    std::vector<std::uint8_t> logBytes;
};

// How far a commit came: once the primary is marked dirty, its log holds the new state.
enum class CommitProgress { Nothing, Reconciled, LogWritten, PrimaryDirty, Done };

// Fills `plan` for `hive`'s changes and checks that they can be written: space reserved for the log
// and for the primary's growth, both within the file-size limit. False with a one-line `error`;
// nothing is written then (a log it created is removed).
[[nodiscard]] bool PlanHiveCommit(HiveFiles& files, const HiveFile& hive, HiveCommitPlan& plan, std::string& error);

// Writes `plan` through `io`: (0) a dirty primary's recovered pages in place, the file grown to the
// recovered bins size, flushed, and its base block as N+1/N+1, flushed; (1) the log afresh, flushed (and the folder when the log is new); (2) the
// base block dirty M+1/M, flushed; (3) the pages in place, flushed; (4) the base block M+1/M+1 with
// the new bins size, flushed. A plan without pages (a dirty hive the run did not change) stops after
// step 0. False with `error` where a step failed; `progress` tells how far it came.
[[nodiscard]] bool CommitHive(const HiveCommitPlan& plan, CommitIo& io, CommitProgress& progress, std::string& error);

}  // namespace regscript
