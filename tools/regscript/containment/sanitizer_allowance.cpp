// The sanitizer runtime's allowance: files opened for reading only (its own maps, the binary's
// symbols), and what the leak check does to stop and inspect the process's own threads.
#include "tools/regscript/containment/sanitizer_allowance.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace regscript::containment {
namespace {

constexpr int kRuntimeCalls[] = {
    SCMP_SYS(read),       SCMP_SYS(pread64),    SCMP_SYS(close),        SCMP_SYS(fstat),
    SCMP_SYS(newfstatat), SCMP_SYS(stat),       SCMP_SYS(lstat),        SCMP_SYS(lseek),
    SCMP_SYS(readlink),   SCMP_SYS(readlinkat), SCMP_SYS(getdents64),   SCMP_SYS(getdents),   SCMP_SYS(clone),
    SCMP_SYS(ptrace),     SCMP_SYS(prctl),      SCMP_SYS(wait4),        SCMP_SYS(waitid),
    SCMP_SYS(sched_getaffinity), SCMP_SYS(rt_sigaction), SCMP_SYS(getppid), SCMP_SYS(prlimit64),
    SCMP_SYS(getrlimit),  SCMP_SYS(uname),      SCMP_SYS(sigaltstack),  SCMP_SYS(rt_sigtimedwait),
    SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler), SCMP_SYS(getrusage), SCMP_SYS(tgkill),
    SCMP_SYS(dup),        SCMP_SYS(pipe2),      SCMP_SYS(pipe),
    SCMP_SYS(msync),      SCMP_SYS(mincore),    SCMP_SYS(getuid),       SCMP_SYS(geteuid),
    SCMP_SYS(getgid),     SCMP_SYS(getegid),    SCMP_SYS(sysinfo),      SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),       SCMP_SYS(tkill),      SCMP_SYS(process_vm_readv), SCMP_SYS(times),
    SCMP_SYS(personality), SCMP_SYS(fcntl),     SCMP_SYS(statx),        SCMP_SYS(access),
    SCMP_SYS(faccessat),  SCMP_SYS(faccessat2), SCMP_SYS(clone3),       SCMP_SYS(sched_setaffinity),
};

constexpr scmp_datum_t kWritingFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;

}  // namespace

bool AddSanitizerAllowance(scmp_filter_ctx filter) {
    if constexpr (!kSanitizerBuild) {
        static_cast<void>(filter);
        return true;
    } else {
        bool added = true;
        for (const int call : kRuntimeCalls) {
            added = added && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
        }
        // Its reports ask whether standard error is a terminal.
        added = added && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, TCGETS)) == 0;
        // Its memory probes write to pipes of its own, above the standard descriptors.
        added = added && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                                          SCMP_A0(SCMP_CMP_GE, STDERR_FILENO + 1)) == 0;
        added = added && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                                          SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)) == 0;
        added = added && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                                          SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)) == 0;
        return added;
    }
}

}  // namespace regscript::containment
