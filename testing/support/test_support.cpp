/*
 * File, folder and process helpers for tests. The file helpers report no errors: a file that
 * cannot be opened reads as empty, and a failed write goes unnoticed. RunInPidNamespace forks
 * twice and uses a pipe, so that its caller knows on return whether the namespaces were made.
 */
#include "test_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lmws-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp fills in the X's in place, hence the writable, NUL-terminated copy. On failure path_
    // stays empty and the destructor removes nothing.
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string programFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string exe(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    // "/a/b/test" gives "/a/b/". When readlink fails there is no slash: npos + 1 wraps to 0 and
    // the result is empty.
    return exe.substr(0, exe.find_last_of('/') + 1);
}

PidNamespaceChild RunInPidNamespace(const std::function<int()>& body) {
    PidNamespaceChild out;
    int ready[2];
    if (pipe(ready) != 0) return out;
    out.pid = fork();
    if (out.pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return out;
    }
    if (out.pid == 0) {
        close(ready[0]);
        // unshare leaves this process in its old PID namespace; only children forked afterwards
        // enter the new one, the first as its process 1.
        char ok = unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        if (ok != '1') _exit(0);
        pid_t init = fork();
        if (init == 0) {
            // Mounts turn private first, or the new /proc could propagate to the namespace this
            // one was copied from.
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0)
                _exit(90);
            _exit(body());
        }
        // This process only waits: it keeps none of the test's descriptors,
        // or a pipe the body reads would never end while it lives.
        close_range(3, ~0U, 0);
        int status = 0;
        waitpid(init, &status, 0);
        // 99 stands for a body ended by a signal.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    close(ready[1]);
    char ok = 0;
    out.made = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
    // When made is true the child is left unreaped, and the caller gets body's result by waiting
    // for pid.
    if (!out.made) waitpid(out.pid, nullptr, 0);
    return out;
}

}  // namespace testsupport
