#pragma once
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

}  // namespace testsupport
