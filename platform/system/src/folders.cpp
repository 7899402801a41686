// The single-instance lock and the program and documents folders.
#include "system/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lmsystem {
namespace {

// A variable set to nothing counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string HomeFolder() {
    if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') return home;
    // Without HOME, the user's entry in the password database decides.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "";
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder and any missing parents.
bool MakeFolders(const std::string& path) {
    if (path.empty() || IsFolder(path)) return !path.empty();
    size_t slash = path.find_last_of('/');
    // Parents come first: for "/a/b/c" with only "/a" there, the call for "/a/b" creates it before
    // "c" is made. The recursion ends at a folder that exists or at the root.
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
    // Another process may create the folder after the check above; that is success, but a plain
    // file of that name is not.
    return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsFolder(path));
}

}  // namespace

std::string LockFilePath(const std::string& name) {
    return EnvOr("XDG_RUNTIME_DIR", "/tmp") + "/" + name + ".lock";
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
    // lock on.
    int fd = open(LockFilePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // LOCK_NB makes a taken lock fail at once instead of waiting for its holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstanceLock::~SingleInstanceLock() {
    // Closing the only descriptor releases the lock; the file stays, as a
    // named mutex's name costs nothing when nobody holds it.
    if (fd_ >= 0) close(fd_);
}

std::string ProgramFolder() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return "";
    // readlink writes no terminator, so its count sets the length.
    path.resize(static_cast<size_t>(n));
    size_t slash = path.find_last_of('/');
    // "/opt/app/run" gives "/opt/app"; "/run" gives "/".
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string DocumentsFolder() {
    std::string folder = EnvOr("XDG_DOCUMENTS_DIR", "");
    if (folder.empty()) {
        std::string home = HomeFolder();
        if (home.empty()) return "";
        folder = home + "/Documents";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes are gone by now, so the last part handed over is a real name.
    return MakeFolders(folder) ? folder : "";
}

}  // namespace lmsystem
