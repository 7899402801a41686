// Installs the crash filter and then fails as its argument says:
// "null" (a write through a null pointer), "abort", "throw" (an uncaught
// exception) or "locked" (a second filter installed after the lock, then a
// null write). Exit 3 when the second install was not refused.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "crash_filter.h"

namespace {

long OtherFilter(const crashfilter::CrashInfo&) { _exit(7); }

__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull(int* volatile* where) { **where = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    crashfilter::InstallCrashFilter(crashfilter::TopLevelExceptionFilter);
    crashfilter::LockExceptionFilter();
    const char* mode = argv[1];
    if (std::strcmp(mode, "locked") == 0 && crashfilter::InstallCrashFilter(OtherFilter) != nullptr) return 3;
    if (std::strcmp(mode, "null") == 0 || std::strcmp(mode, "locked") == 0) {
        int* volatile target = nullptr;
        WriteThroughNull(&target);
    } else if (std::strcmp(mode, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(mode, "throw") == 0) {
        throw std::runtime_error("nobody catches this");
    }
    return 2;
}
