// The file states a power cut could leave during a sequence of writes and flushes: at each point of the
// sequence, every write made durable by a later flush of its file is there, and of the writes not yet
// flushed any subset is (applied in their order, as the page cache would hold them), or one of them torn
// after its first 512-byte sector. A file created during the sequence may be missing until its folder
// is flushed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/hive_log_writer.h"

namespace hive_log_test {

using test_support::Bytes;

struct FileOp {
    enum class Kind { Write, Truncate, Flush, FlushFolder } kind;
    std::string file;  // empty for the folder
    std::uint64_t offset = 0;  // the size, for Truncate
    Bytes data;
};

// Each file of a folder by name; no value for a file that does not exist.
using FileSet = std::map<std::string, std::optional<Bytes>>;

inline void ApplyOp(FileSet& files, const FileOp& op, std::size_t bytes = SIZE_MAX) {
    if (op.kind != FileOp::Kind::Write && op.kind != FileOp::Kind::Truncate) return;
    std::optional<Bytes>& file = files[op.file];
    if (!file) file.emplace();
    if (op.kind == FileOp::Kind::Truncate) {
        file->resize(op.offset);
        return;
    }
    const std::size_t size = std::min(bytes, op.data.size());
    if (file->size() < op.offset + size) file->resize(op.offset + size);
    std::copy(op.data.begin(), op.data.begin() + static_cast<std::ptrdiff_t>(size), file->begin() + static_cast<std::ptrdiff_t>(op.offset));
}

// Every distinct state a cut could leave, the state before the first operation and after the last
// included. The files in `created` (made for the sequence) may be missing until the folder is flushed.
// Subsets of more than `maxPending` unflushed writes are taken as prefixes and single ones.
inline std::vector<FileSet> CrashStates(const FileSet& before, const std::vector<FileOp>& ops,
                                        const std::set<std::string>& created, std::size_t maxPending = 8) {
    std::set<FileSet> states;
    for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
        std::vector<bool> durable(cut, false);
        std::vector<std::size_t> pending;
        bool folderFlushed = false;
        for (std::size_t i = 0; i < cut; ++i) {
            if (ops[i].kind == FileOp::Kind::FlushFolder) folderFlushed = true;
            if (ops[i].kind != FileOp::Kind::Write && ops[i].kind != FileOp::Kind::Truncate) continue;
            for (std::size_t j = i + 1; j < cut && !durable[i]; ++j) {
                durable[i] = ops[j].kind == FileOp::Kind::Flush && ops[j].file == ops[i].file;
            }
            if (!durable[i]) pending.push_back(i);
        }
        std::vector<std::vector<std::size_t>> choices;
        if (pending.size() <= maxPending) {
            for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << pending.size()); ++mask) {
                std::vector<std::size_t> chosen;
                for (std::size_t k = 0; k < pending.size(); ++k) {
                    if (mask >> k & 1) chosen.push_back(pending[k]);
                }
                choices.push_back(chosen);
            }
        } else {
            for (std::size_t k = 0; k <= pending.size(); ++k) choices.emplace_back(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k));
            for (const std::size_t single : pending) choices.push_back({single});
        }
        const auto build = [&](const std::vector<std::size_t>& chosen, std::optional<std::size_t> torn, bool dropCreated) {
            FileSet files = before;
            std::size_t next = 0;
            for (std::size_t i = 0; i < cut; ++i) {
                const bool take = durable[i] || (next < chosen.size() && chosen[next] == i);
                if (next < chosen.size() && chosen[next] == i) ++next;
                if (torn == i) {
                    ApplyOp(files, ops[i], 512);
                } else if (take) {
                    ApplyOp(files, ops[i]);
                }
            }
            if (dropCreated) {
                for (auto& [name, file] : files) {
                    if (created.contains(name)) file.reset();
                }
            }
            states.insert(files);
        };
        for (const auto& chosen : choices) {
            build(chosen, std::nullopt, false);
            if (!folderFlushed) build(chosen, std::nullopt, true);
        }
        for (const std::size_t torn : pending) {
            if (ops[torn].kind == FileOp::Kind::Write && ops[torn].data.size() > 512) {
                build(std::vector<std::size_t>(pending.begin(), std::find(pending.begin(), pending.end(), torn)), torn, false);
            }
        }
    }
    return {states.begin(), states.end()};
}

}  // namespace hive_log_test
