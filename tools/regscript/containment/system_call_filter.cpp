// The seccomp filter of a contained module, built with libseccomp.
#include "tools/regscript/containment/system_call_filter.h"

#include <asm/prctl.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>

#include <cstdlib>
#include <initializer_list>

#include "tools/regscript/containment/sanitizer_allowance.h"

namespace regscript::containment {
namespace {

// Calls that touch only the process's own memory, threads' waits, signals and clocks.
constexpr int kPlainCalls[] = {
    SCMP_SYS(mmap),         SCMP_SYS(munmap),        SCMP_SYS(mprotect),      SCMP_SYS(mremap),
    SCMP_SYS(brk),          SCMP_SYS(madvise),       SCMP_SYS(futex),         SCMP_SYS(sched_yield),
    SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),   SCMP_SYS(rt_sigprocmask), SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(getpid),
    SCMP_SYS(gettid),       SCMP_SYS(close),         SCMP_SYS(exit),          SCMP_SYS(exit_group),
};

// What the dynamic loader does with the files it opened.
constexpr int kLibraryReading[] = {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
                                   SCMP_SYS(statx), SCMP_SYS(lseek), SCMP_SYS(close)};

bool Allow(scmp_filter_ctx filter, int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(conditions.size()),
                                  conditions.begin()) == 0;
}

bool AddRules(scmp_filter_ctx filter, const FilterPlan& plan) {
    bool added = true;
    for (const int call : kPlainCalls) added = added && Allow(filter, call);
    // GS is the thread block's; FS, which the C library's thread data hangs on, stays as it is.
    added = added && Allow(filter, SCMP_SYS(arch_prctl), {SCMP_A0(SCMP_CMP_EQ, ARCH_SET_GS)});
    added = added && Allow(filter, SCMP_SYS(arch_prctl), {SCMP_A0(SCMP_CMP_EQ, ARCH_GET_GS)});
    // The loader's fault handlers hand a fault that is none of the image's to the default action; the
    // trap of refused calls stays the child's own.
    added = added && Allow(filter, SCMP_SYS(rt_sigaction), {SCMP_A0(SCMP_CMP_NE, SIGSYS)});
    // A signal to the process itself: abort's, which then ends the child with its report.
    added = added && Allow(filter, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(plan.process))});
    for (const int call : {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(sendto), SCMP_SYS(recvfrom)}) {
        added = added && Allow(filter, call, {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(plan.channel))});
        if (plan.relay >= 0) {
            added = added && Allow(filter, call, {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(plan.relay))});
        }
    }
    if (plan.libraryLoading) {
        constexpr scmp_datum_t kWritingFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
        added = added && Allow(filter, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
        added = added && Allow(filter, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
        for (const int call : kLibraryReading) added = added && Allow(filter, call);
        // The filter stacked after the loading: a filter only ever takes rights away.
        added = added && Allow(filter, SCMP_SYS(seccomp), {SCMP_A0(SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER)});
    }
    return added && AddSanitizerAllowance(filter);
}

}  // namespace

bool LoadSystemCallFilter(const FilterPlan& plan) {
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
    if (filter == nullptr) return false;
    // No new privileges is asked for before the first filter; a filter stacked later could not ask.
    // The speculative store bypass mitigation the kernel would turn on with a filter guards memory
    // the child could read directly anyway, and costs milliseconds: it stays off.
    const bool loaded = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0) == 0 &&
                        seccomp_attr_set(filter, SCMP_FLTATR_CTL_SSB, 1) == 0 && AddRules(filter, plan) &&
                        seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

std::string SystemCallName(int number) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_X86_64, number);
    std::string shown = name != nullptr ? std::string(name) : "an unknown system call";
    std::free(name);
    return shown + " (" + std::to_string(number) + ")";
}

}  // namespace regscript::containment
