// The operating-system services the shell and the tools call in place of the
// Windows ones: a single-instance lock, ending a process by name, opening a
// file as the desktop would, the program and documents folders and the
// program's own version. Home thread: any; nothing here keeps shared state.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace lmsystem {

// "<XDG_RUNTIME_DIR or /tmp>/<name>.lock".
std::string LockFilePath(const std::string& name);

// A process-wide named lock (flock on LockFilePath(name)). Held from a
// successful construction until destruction or the process's end, whichever
// comes first; a second taker, in this process or another, is refused.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    // False when another holder has it (or the lock file cannot be opened).
    bool Acquired() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Ends (SIGKILL) the process of lowest pid whose executable is the file
// `name` (a trailing ".exe" is dropped) in the caller's own program folder and
// that runs as the caller's user, never the caller itself.
// Returns the pid ended, 0 when none matched, -1 when the match could not be
// ended.
pid_t KillFirstProcessByName(const std::string& name);

// The "open" verb: an executable file starts detached in a session of its
// own with `args` (nothing is left for the caller to reap); any other file is
// handed to the opener, the program that LM_OPEN_WITH names, else xdg-open.
// True when the program was started.
bool OpenDetached(const std::string& path, const std::vector<std::string>& args = {});

// The folder of the running program (/proc/self/exe), no trailing '/'.
std::string ProgramFolder();

// XDG_DOCUMENTS_DIR, else ~/Documents; created when missing. "" when there is
// no such folder and it cannot be created.
std::string DocumentsFolder();

// The product version the running program carries as its version record
// ("1.0.1.1"); "" when it has none. See suite_version_record in CMake.
std::string ProductVersion();

}  // namespace lmsystem
