#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> readLines(const std::string& path);
bool exists(const std::string& path);
// Folder of the running test program, with a trailing '/'.
std::string programFolder();

// A forked child that made a PID namespace and a mount namespace of its own;
// `body` ran as the namespace's first process with its own /proc and the
// child ends with body's result (90 when /proc could not be mounted). Tests
// of code that ends processes by name run there, so no process of another
// test or user can match. `made` is false when no namespace can be made
// here; the child has then been reaped already.
struct PidNamespaceChild {
    pid_t pid = -1;
    bool made = false;
};
PidNamespaceChild RunInPidNamespace(const std::function<int()>& body);

}  // namespace testsupport
