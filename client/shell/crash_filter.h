// The client's crash filter: a fatal signal (or an uncaught exception, which
// ends in abort) writes a dump beside the program and starts the error
// reporter with the dump's path, then the process ends at once.
// Home thread: any. InstallCrashFilter and LockExceptionFilter are meant for
// the start-up thread; the filter itself runs on the thread that faulted.
#pragma once

#include <csignal>

namespace crashfilter {

// What the filter is told about a fault.
struct CrashInfo {
    int signal;
    const siginfo_t* info;  // null for a fault that carries none
    void* context;          // the signal's ucontext_t
};

// Returns 0 to let the fault take its default course (the process then dies
// of the signal); a filter that handles the fault does not return.
using CrashFilter = long (*)(const CrashInfo&);

// Prepares the dump folder, the reporter's path and the local time offset,
// installs the fatal-signal handlers on an alternate stack and a terminate
// handler that aborts, and makes `filter` the one they call. Returns the
// filter it replaced (null for none); once the filter is locked the call
// changes nothing and returns null.
CrashFilter InstallCrashFilter(CrashFilter filter);

// Later InstallCrashFilter calls keep the installed filter. Other libraries'
// own sigaction calls are not intercepted. Returns true.
bool LockExceptionFilter();

// Writes DMP_%Y%m%d%H%M%S.dmp (local time) into the program folder with the
// signal, the fault address, a backtrace and /proc/self/maps, starts
// "<program folder>/LmErrorReport <dump path>" in a session of its own and
// ends the process with _exit. Returns 0 only when no program folder was
// known at install time. Makes async-signal-safe calls only.
long TopLevelExceptionFilter(const CrashInfo& crash);

}  // namespace crashfilter
