// The crash filter. Everything the filter needs is prepared at install time;
// the filter itself makes raw system calls only, so it works whatever state
// the faulting thread left the allocator, stdio or the sanitizers in.
#include "crash_filter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "system/system.h"

extern char** environ;

namespace crashfilter {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr int kMaxFrames = 64;
constexpr int kFatalExitCode = 255;  // the process's "-1"

std::atomic<CrashFilter> gFilter{nullptr};
std::atomic<bool> gLocked{false};
char gFolder[PATH_MAX];            // program folder with its trailing '/'; "" when unknown
char gReporter[PATH_MAX];          // gFolder + "LmErrorReport"
char gDump[PATH_MAX + 32];         // built by the filter
long gUtcOffsetSeconds = 0;        // local time = UTC + offset, taken at install
alignas(16) char gAltStack[kAltStackBytes];

long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return syscall(nr, a, b, c, d); }

void Put(int fd, const char* text, size_t n) {
    while (n > 0) {
        long w = Sys(SYS_write, fd, reinterpret_cast<long>(text), static_cast<long>(n));
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}
void Put(int fd, const char* text) { Put(fd, text, strlen(text)); }

// Decimal or hex digits of v into out (no terminator); returns the count.
size_t Digits(char* out, uint64_t v, unsigned base, size_t minWidth) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    while (n < minWidth) tmp[n++] = '0';
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}
void PutNumber(int fd, uint64_t v, unsigned base) {
    char buf[24];
    Put(fd, buf, Digits(buf, v, base, 1));
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// gFolder + "DMP_%Y%m%d%H%M%S.dmp" into gDump.
void BuildDumpPath() {
    struct timespec now {};
    Sys(SYS_clock_gettime, CLOCK_REALTIME, reinterpret_cast<long>(&now));
    int64_t t = static_cast<int64_t>(now.tv_sec) + gUtcOffsetSeconds;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    char* p = gDump;
    size_t folder = strlen(gFolder);
    memcpy(p, gFolder, folder);
    p += folder;
    memcpy(p, "DMP_", 4);
    p += 4;
    p += Digits(p, static_cast<uint64_t>(year < 0 ? 0 : year), 10, 4);
    p += Digits(p, month, 10, 2);
    p += Digits(p, day, 10, 2);
    p += Digits(p, static_cast<uint64_t>(secs / 3600), 10, 2);
    p += Digits(p, static_cast<uint64_t>(secs / 60 % 60), 10, 2);
    p += Digits(p, static_cast<uint64_t>(secs % 60), 10, 2);
    memcpy(p, ".dmp", 5);
}

void WriteDump(int fd, const CrashInfo& crash) {
    Put(fd, "signal ");
    PutNumber(fd, static_cast<uint64_t>(crash.signal), 10);
    Put(fd, " (");
    Put(fd, SignalName(crash.signal));
    Put(fd, ")\n");
    if (crash.info != nullptr) {
        Put(fd, "code ");
        PutNumber(fd, static_cast<uint64_t>(static_cast<uint32_t>(crash.info->si_code)), 10);
        Put(fd, "\naddress 0x");
        PutNumber(fd, reinterpret_cast<uintptr_t>(crash.info->si_addr), 16);
        Put(fd, "\n");
    }
    Put(fd, "pid ");
    PutNumber(fd, static_cast<uint64_t>(Sys(SYS_getpid)), 10);
    Put(fd, "\ntid ");
    PutNumber(fd, static_cast<uint64_t>(Sys(SYS_gettid)), 10);
    Put(fd, "\nbacktrace:\n");
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, n, fd);
    Put(fd, "maps:\n");
    long maps = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"), O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char buf[4096];
    long got;
    while ((got = Sys(SYS_read, maps, reinterpret_cast<long>(buf), sizeof buf)) > 0) Put(fd, buf, static_cast<size_t>(got));
    Sys(SYS_close, maps);
}

// The reporter runs in a session of its own with no signal blocked, so it
// outlives this process; nobody waits for it.
void StartReporter() {
    long pid = Sys(SYS_fork);
    if (pid != 0) return;
    uint64_t none = 0;
    Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    Sys(SYS_setsid);
    char* argv[] = {gReporter, gDump, nullptr};
    Sys(SYS_execve, reinterpret_cast<long>(gReporter), reinterpret_cast<long>(argv), reinterpret_cast<long>(environ));
    Sys(SYS_exit_group, 127);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    CrashFilter filter = gFilter.load();
    if (filter != nullptr) filter(CrashInfo{sig, info, context});
    // Not handled: SA_RESETHAND restored the default, which the fault (or
    // abort's own second raise) now meets.
}

[[noreturn]] void OnTerminate() { std::abort(); }

void Prepare() {
    std::string folder = lmsystem::ProgramFolder();
    gFolder[0] = '\0';
    gReporter[0] = '\0';
    if (!folder.empty() && folder.size() + sizeof "/LmErrorReport" < sizeof gFolder) {
        folder += '/';
        memcpy(gFolder, folder.c_str(), folder.size() + 1);
        memcpy(gReporter, folder.c_str(), folder.size());
        memcpy(gReporter + folder.size(), "LmErrorReport", sizeof "LmErrorReport");
    }
    time_t now = time(nullptr);
    struct tm local {};
    gUtcOffsetSeconds = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
    // backtrace() loads its unwinder on first use; do that now, not in the filter.
    void* frame[1];
    backtrace(frame, 1);

    stack_t stack {};
    stack.ss_sp = gAltStack;
    stack.ss_size = sizeof gAltStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
    std::set_terminate(OnTerminate);
}

}  // namespace

CrashFilter InstallCrashFilter(CrashFilter filter) {
    if (gLocked.load()) return nullptr;
    Prepare();
    return gFilter.exchange(filter);
}

bool LockExceptionFilter() {
    gLocked.store(true);
    return true;
}

long TopLevelExceptionFilter(const CrashInfo& crash) {
    if (gFolder[0] == '\0') return 0;
    BuildDumpPath();
    long fd = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(gDump), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        WriteDump(static_cast<int>(fd), crash);
        Sys(SYS_close, fd);
    }
    StartReporter();
    Sys(SYS_exit_group, kFatalExitCode);
    return 0;
}

}  // namespace crashfilter
