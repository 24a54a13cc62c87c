// A hive's files opened once through their folder, and the commit in place through a log.
#include "stores/hive_commit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stores/descriptors.h"
#include "stores/hive_format.h"

namespace regscript {

using namespace hive_format;
using host::little_endian::Load;
using host::little_endian::Store;

namespace {

// Reads errno, so it has to run right after the failed call, before any cleanup that could
// overwrite it.
std::string SystemError(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

// Returns a changed copy; the caller's block stays as it was. Equal numbers mark a clean hive,
// unequal ones a hive being written. Sealing comes last, after the new numbers are in, and a field
// stored afterwards needs another SealBaseBlock.
HivePage WithSequences(HivePage block, std::uint32_t primary, std::uint32_t secondary) {
    Store<std::uint32_t>(block.data() + kPrimarySequenceAt, primary);
    Store<std::uint32_t>(block.data() + kSecondarySequenceAt, secondary);
    SealBaseBlock(block.data());
    return block;
}

}  // namespace

bool SystemCommitIo::Write(int descriptor, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    return WriteAt(descriptor, offset, data, size);
}

bool SystemCommitIo::Truncate(int descriptor, std::uint64_t size) { return ::ftruncate(descriptor, static_cast<off_t>(size)) == 0; }
// fdatasync also flushes a changed file size, since the data could not be read back without it;
// metadata such as timestamps may lag.
bool SystemCommitIo::Flush(int descriptor) { return ::fdatasync(descriptor) == 0; }
bool SystemCommitIo::FlushFolder(int folderDescriptor) { return ::fsync(folderDescriptor) == 0; }

// The created logs go first, because unlinkat needs the folder still open. Logs that are to stay
// must have been released with KeepCreatedLogs by then, or they are deleted here.
HiveFiles::~HiveFiles() {
    RemoveCreatedLogs();
    for (const LogFile& log : logs) {
        if (log.descriptor >= 0) ::close(log.descriptor);
    }
    if (primary >= 0) ::close(primary);
    if (folder >= 0) ::close(folder);
}

bool HiveFiles::Open(const FileLock& lock, const std::string& hiveNamed, std::string& error) {
    named = hiveNamed;
    // The folder the lock's walk reached, held on: the hive's files are opened relative to it.
    baseName = lock.Path().Name();
    folder = ::fcntl(lock.Path().Folder(), F_DUPFD_CLOEXEC, 0);
    if (folder < 0) {
        error = SystemError(named + ": its folder cannot be opened");
        return false;
    }
    writable = true;
    primary = OpenInFolder(folder, baseName, O_RDWR);
    if (primary < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        writable = false;
        primary = OpenInFolder(folder, baseName, O_RDONLY);
    }
    if (primary < 0 || ::fstat(primary, &status) != 0) {
        error = SystemError(named + ": cannot be opened");
        return false;
    }
    // Device and inode tell whether the name still leads to the locked file: a file moved into its
    // place since then has another inode, and the lock does not cover it.
    if (!S_ISREG(status.st_mode) || status.st_dev != lock.Status().st_dev || status.st_ino != lock.Status().st_ino) {
        error = named + ": the file changed while it was opened; it is left as it is";
        return false;
    }
    return FindLogs(folder, baseName, !writable, logs, error);
}

bool HiveFiles::Read(HiveSource& source, std::uint64_t& fileBytes, std::string& error) {
    HivePage base{};
    const std::size_t baseBytes = std::min<std::uint64_t>(kBaseBlockBytes, static_cast<std::uint64_t>(status.st_size));
    const int descriptor = primary;
    source.read = [descriptor](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        return ReadAt(descriptor, offset, out, size);
    };
    if (!source.read(0, base.data(), baseBytes)) {
        error = SystemError(named + ": cannot be read");
        return false;
    }
    // The length is tested first, so a file too short for a signature counts as having none. That
    // is final only when there are no logs; with logs, RecoverHive decides whether the hive can be
    // brought back.
    if ((baseBytes < sizeof kBaseBlockSignature || std::memcmp(base.data(), kBaseBlockSignature, sizeof kBaseBlockSignature) != 0) &&
        logs.empty()) {
        error = named + ": not a registry hive (no \"regf\" signature); the file is left as it is";
        return false;
    }
    if (!RecoverHive(named, base.data(), baseBytes, source.read, logs, recovery, error)) {
        error += "; the files are left as they are";
        return false;
    }
    // A dirty hive says how it was recovered: each log applied (up to which entry) or passed over.
    if (recovery.dirty) {
        std::fprintf(stderr, "regscript: %s is dirty; recovered from its logs to sequence %u\n", named.c_str(), recovery.lastSequence);
        for (const std::string& note : recovery.notes) std::fprintf(stderr, "regscript: %s\n", note.c_str());
    }
    source.baseBlock = recovery.baseBlock;
    source.overlay = recovery.pages;
    fileBytes = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool HiveFiles::CreateLog(const std::string& name, int& descriptor, std::string& error) {
    // O_EXCL makes an existing file of that name an error, so created lists only files this run
    // made, and those are the names RemoveCreatedLogs deletes.
    descriptor = OpenInFolder(folder, name, O_RDWR | O_CREAT | O_EXCL);
    if (descriptor < 0) {
        error = SystemError(named + ": cannot create its log " + name);
        return false;
    }
    created.push_back(name);
    createdDescriptors.push_back(descriptor);
    // The log holds what the hive holds: it is the primary's owner's, with its mode. A run that may not
    // give it away (not root) keeps it its own.
    static_cast<void>(::fchown(descriptor, status.st_uid, status.st_gid));
    // The mask drops the file type: 0100640 becomes 0640. The mode is set after the owner because
    // changing the owner can clear the set-user-ID and set-group-ID bits.
    if (::fchmod(descriptor, status.st_mode & 07777) != 0) {
        error = SystemError(named + ": cannot set the mode of its log " + name);
        return false;
    }
    return true;
}

// Hands out the log that recovery picked, by its index in logs, or else creates a pair. If the
// second cannot be created, the first is removed again. The second's descriptor is kept in
// createdDescriptors, so the local variable may go.
bool HiveFiles::PrepareLog(int& log, bool& isNew, std::string& error) {
    if (recovery.logToRewrite >= 0 && static_cast<std::size_t>(recovery.logToRewrite) < logs.size()) {
        log = logs[static_cast<std::size_t>(recovery.logToRewrite)].descriptor;
        isNew = false;
        return true;
    }
    int second = -1;
    isNew = true;
    if (!CreateLog(baseName + ".LOG1", log, error) || !CreateLog(baseName + ".LOG2", second, error)) {
        RemoveCreatedLogs();
        return false;
    }
    return true;
}

// After KeepCreatedLogs the list of names is empty, so this only closes the descriptors. Both
// lists are cleared, so a second call does nothing. A plan that uses a created log must not be
// written after this.
void HiveFiles::RemoveCreatedLogs() {
    for (const std::string& name : created) static_cast<void>(::unlinkat(folder, name.c_str(), 0));
    for (const int descriptor : createdDescriptors) ::close(descriptor);
    created.clear();
    createdDescriptors.clear();
}

bool PlanHiveCommit(HiveFiles& files, const HiveFile& hive, HiveCommitPlan& plan, std::string& error) {
    const Recovery& recovery = files.Recovered();
    plan = {};
    plan.folder = files.Folder();
    plan.primary = files.Primary();
    plan.primaryBytes = files.PrimaryBytes();
    plan.name = files.Named();
    plan.baseBlock = recovery.baseBlock;
    plan.reconcile = recovery.dirty;
    plan.recoveredPages = recovery.pages;
    plan.recoveredBinsSize = recovery.binsSize;
    plan.pages = hive.ChangedPages();
    plan.binsSize = hive.BinsSize();
    if ((::fcntl(plan.primary, F_GETFL) & O_ACCMODE) != O_RDWR) {
        error = files.Named() + ": cannot be written (opened read-only: permission denied); it is left as it is";
        return false;
    }
    // The primary after step 0 stands at `sequence` in both fields.
    const std::uint32_t sequence =
        plan.reconcile ? recovery.lastSequence + 1 : Load<std::uint32_t>(plan.baseBlock.data() + kSecondarySequenceAt);
    // A dirty hive recovered to sequence 41 is planned at 42/42, stands at 43/42 while its pages
    // are written, and ends at 43/43. A clean hive at 7/7 starts from 7.
    plan.baseBlock = WithSequences(plan.baseBlock, sequence, sequence);
    if (!plan.pages.empty()) {
        HivePage logBase = plan.baseBlock;
        Store<std::uint32_t>(logBase.data() + kBinsSizeAt, plan.binsSize);
        plan.logBytes = recovery.format == LogFormat::Old
                            ? BuildOldLog(WithSequences(logBase, sequence + 1, sequence), plan.binsSize, plan.pages)
                            : BuildNewLog(logBase, sequence, plan.binsSize, plan.pages);
    }

    std::uint64_t primaryEnd = kFirstBinAt + (plan.reconcile ? plan.recoveredBinsSize : 0);
    for (const HivePages* pages : {&plan.recoveredPages, &plan.pages}) {
        if (!pages->empty()) primaryEnd = std::max<std::uint64_t>(primaryEnd, kFirstBinAt + pages->rbegin()->first + kPageBytes);
    }
    rlimit limit{};
    // The limit holds for each file by itself, so the larger of the two ends counts, not their
    // sum. A write beyond it would raise SIGXFSZ or fail in the middle of the commit.
    const std::uint64_t largest = std::max<std::uint64_t>(primaryEnd, plan.logBytes.size());
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && largest > limit.rlim_cur) {
        error = files.Named() + ": the commit would write " + std::to_string(largest) + " bytes into a file, over the file-size limit of " +
                std::to_string(limit.rlim_cur) + "; the files are left as they are";
        return false;
    }
    if (plan.pages.empty()) return true;  // only a dirty primary to reconcile: no log
    if (!files.PrepareLog(plan.log, plan.logCreated, error)) {
        error += "; the hive is left as it is";
        return false;
    }
    // Space for every byte the commit writes (a sparse primary has holes too), so that no write can find
    // the disk full: the log, the pages and the primary's growth; never a pass over the whole file.
    std::vector<std::pair<int, std::pair<std::uint64_t, std::uint64_t>>> ranges{{plan.log, {0, plan.logBytes.size()}}};
    // A file of 20480 bytes that will end at 24576 gets a range of 4096 bytes from 20480. Pages
    // that begin past the old end fall in this range, so the loop below adds only those that begin
    // inside the file.
    if (primaryEnd > plan.primaryBytes) ranges.push_back({plan.primary, {plan.primaryBytes, primaryEnd - plan.primaryBytes}});
    for (const HivePages* pages : {&plan.recoveredPages, &plan.pages}) {
        for (const auto& [offset, page] : *pages) {
            if (kFirstBinAt + offset < plan.primaryBytes) ranges.push_back({plan.primary, {kFirstBinAt + offset, kPageBytes}});
        }
    }
    for (const auto& [descriptor, range] : ranges) {
        // FALLOC_FL_KEEP_SIZE reserves blocks without changing the file's size, so planning leaves
        // the primary's length as it was. Where the file system has no fallocate, the commit goes
        // ahead without a reservation.
        const int result = ::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range.first),
                                       static_cast<off_t>(range.second));
        if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            error = SystemError(files.Named() + ": no room for the commit") + "; the hive is left as it is";
            files.RemoveCreatedLogs();
            return false;
        }
    }
    return true;
}

bool CommitHive(const HiveCommitPlan& plan, CommitIo& io, CommitProgress& progress, std::string& error) {
    progress = CommitProgress::Nothing;
    const auto failed = [&](const char* step) {
        error = SystemError(plan.name + ": " + step);
        return false;
    };
    const auto writeBase = [&](const HivePage& block) { return io.Write(plan.primary, 0, block.data(), block.size()); };
    const auto writePages = [&](const HivePages& pages) {
        return std::all_of(pages.begin(), pages.end(), [&](const auto& page) {
            return io.Write(plan.primary, kFirstBinAt + page.first, page.second.data(), page.second.size());
        });
    };
    const std::uint32_t sequence = Load<std::uint32_t>(plan.baseBlock.data() + kSecondarySequenceAt);
    if (plan.reconcile) {
        // The primary is still dirty while its recovered pages go in: its logs replay the same bytes.
        HivePage reconciled = plan.baseBlock;
        // Only the recovered pages are in the file at this point, so the block declares the
        // recovered bins size, not the one the run's changes lead to.
        Store<std::uint32_t>(reconciled.data() + kBinsSizeAt, plan.recoveredBinsSize);
        SealBaseBlock(reconciled.data());
        // The recovered bins size may reach past the file: it grows to hold them all.
        const std::uint64_t recoveredEnd = kFirstBinAt + plan.recoveredBinsSize;
        if (!writePages(plan.recoveredPages) || (plan.primaryBytes < recoveredEnd && !io.Truncate(plan.primary, recoveredEnd)) ||
            !io.Flush(plan.primary)) {
            return failed("cannot write the recovered pages");
        }
        // The pages were flushed before this block declares the primary clean. Once it is flushed
        // too, the primary no longer needs its logs, which is why one of them may be overwritten
        // below.
        if (!writeBase(reconciled) || !io.Flush(plan.primary)) return failed("cannot write the recovered base block");
        progress = CommitProgress::Reconciled;
    }
    if (plan.pages.empty()) {
        progress = CommitProgress::Done;
        return true;
    }
    // The log must be on disk before the primary is marked dirty, because recovery will then
    // depend on it. For a new log that includes its folder entry: without the folder flush a power
    // cut could lose the file's name.
    if (!io.Write(plan.log, 0, plan.logBytes.data(), plan.logBytes.size()) || !io.Flush(plan.log) ||
        (plan.logCreated && !io.FlushFolder(plan.folder))) {
        return failed("cannot write its log");
    }
    progress = CommitProgress::LogWritten;
    HivePage dirty = WithSequences(plan.baseBlock, sequence + 1, sequence);
    if (plan.reconcile) {
        Store<std::uint32_t>(dirty.data() + kBinsSizeAt, plan.recoveredBinsSize);
        SealBaseBlock(dirty.data());
    }
    // Flushed before a changed page is written: otherwise a power cut could leave new pages under
    // a block that says the hive is clean, and recovery would not be started.
    if (!writeBase(dirty) || !io.Flush(plan.primary)) return failed("cannot mark the primary as being written");
    progress = CommitProgress::PrimaryDirty;
    if (!writePages(plan.pages) || !io.Flush(plan.primary)) return failed("cannot write the changed pages");
    HivePage clean = plan.baseBlock;
    // The new bins size is declared only now that the pages it covers are flushed. It is stored
    // before WithSequences, so that one seal covers both the size and the equal sequence numbers.
    Store<std::uint32_t>(clean.data() + kBinsSizeAt, plan.binsSize);
    clean = WithSequences(clean, sequence + 1, sequence + 1);
    if (!writeBase(clean) || !io.Flush(plan.primary)) return failed("cannot mark the primary as written");
    progress = CommitProgress::Done;
    return true;
}

}  // namespace regscript
