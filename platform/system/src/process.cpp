// Ending a process by name and the "open" verb.
#include "system/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace lmsystem {
namespace {

std::string ExecutablePath(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

// The owner of /proc/<pid> is the process's effective user (root for one
// that is not dumpable, which then never matches an ordinary caller).
bool OwnedBy(pid_t pid, uid_t uid) {
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid;
}

std::vector<pid_t> ProcessIds() {
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long v = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Starts argv[0] (searched in PATH) in a new session through an intermediate
// child that exits at once, so the program is never the caller's child and
// leaves no zombie. A pipe closed on exec reports a failed exec.
bool SpawnDetached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, STDIN_FILENO);
            execvp(argv[0], argv.data());
            int err = errno;
            (void)!write(report[1], &err, sizeof err);
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

}  // namespace

pid_t KillFirstProcessByName(const std::string& name) {
    std::string wanted = name;
    static const std::string kExe = ".exe";
    if (wanted.size() > kExe.size() && wanted.compare(wanted.size() - kExe.size(), kExe.size(), kExe) == 0)
        wanted.resize(wanted.size() - kExe.size());
    if (wanted.empty() || wanted.find('/') != std::string::npos) return 0;
    // Only a process of this installation and this user: on a shared machine
    // a same-named program elsewhere, or another person's, is not ours to end.
    const std::string folder = ProgramFolder();
    if (folder.empty()) return 0;
    const std::string expected = (folder == "/" ? "" : folder) + "/" + wanted;
    const pid_t self = getpid();
    const uid_t user = geteuid();
    for (pid_t pid : ProcessIds()) {
        if (pid == self || ExecutablePath(pid) != expected || !OwnedBy(pid, user)) continue;
        return kill(pid, SIGKILL) == 0 ? pid : -1;
    }
    return 0;
}

bool OpenDetached(const std::string& path, const std::vector<std::string>& args) {
    if (path.empty()) return false;
    std::vector<std::string> argv;
    if (IsExecutableFile(path)) {
        argv.push_back(path.find('/') == std::string::npos ? "./" + path : path);
        argv.insert(argv.end(), args.begin(), args.end());
    } else {
        const char* opener = getenv("LM_OPEN_WITH");
        argv.push_back(opener != nullptr && *opener != '\0' ? opener : "xdg-open");
        argv.push_back(path);
    }
    return SpawnDetached(argv);
}

}  // namespace lmsystem
