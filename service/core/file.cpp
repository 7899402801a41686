/*
 * Wraps a path string and asks the file system afresh on each query, so no file state is cached.
 * Deletion of a folder runs from Delete through removeDir to getFiles, whose listing format
 * matters: removeDir recognises a sub-folder by the '/' in its entry and joins bare names to the
 * parent path itself. Failures of deleting or creating are not reported. The program folder is
 * shared static state that getCurPath computes at most once.
 */
#include "file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>

namespace {

std::string computeCurPath() {
    std::string exe;
    char buffer[PATH_MAX];
    // readlink writes no terminating null, so its returned length bounds the copy; a failure
    // leaves exe empty and yields "./".
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n > 0) exe.assign(buffer, static_cast<size_t>(n));
    // The separator is kept: "/opt/app/tool" becomes "/opt/app/".
    const size_t cut = exe.find_last_of("/\\");
    if (cut == std::string::npos) return "./";
    return exe.substr(0, cut + 1);
}

}  // namespace

std::string& File::curPathStorage() {
    static std::string path;
    return path;
}

std::once_flag& File::curPathOnce() {
    static std::once_flag once;
    return once;
}

File::File(const std::string& path) : path_(path) {}
File::File(const File& other) = default;
File::~File() = default;
File& File::operator=(const File& other) = default;
bool File::operator==(const File& other) const { return path_ == other.path_; }
bool File::operator==(const std::string& path) const { return path_ == path; }

bool File::exist() {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0;
}

bool File::isDirectory() {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long File::getFileSize() {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return 0;
    // The size query is 32-bit: files of 2 GiB or more report 0.
    if (st.st_size > INT32_MAX) return 0;
    return static_cast<long>(st.st_size);
}

void File::Delete() {
    if (isDirectory()) {
        removeDir(path_);
    } else {
        ::unlink(path_.c_str());
    }
}

const char* File::getCurPath() {
    // The returned pointer holds only until the stored string changes.
    std::call_once(curPathOnce(), [] {
        if (curPathStorage().empty()) curPathStorage() = computeCurPath();
    });
    return curPathStorage().c_str();
}

void File::makeDir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void File::removeDir(const std::string& path) {
    std::vector<File> entries;
    // Not recursive: each nested removeDir call lists its own level, and rmdir needs the folder
    // emptied first.
    getFiles(path, entries, false);
    for (auto& entry : entries) {
        const std::string& name = entry.getFileName();
        if (name.find('/') != std::string::npos) {
            removeDir(name);  // sub-folders are listed with their full path
        } else {
            ::unlink((path + "/" + name).c_str());
        }
    }
    ::rmdir(path.c_str());
}

void File::getFiles(const std::string& path, std::vector<File>& files, bool recursive) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        struct stat st;
        // lstat: a link to a folder is listed as a file, so removeDir never follows it.
        if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (recursive) getFiles(full, files, true);
            files.emplace_back(full);
        } else {
            // Also reached when lstat fails, for instance on an entry deleted since readdir
            // returned it.
            files.emplace_back(name);
        }
    }
    ::closedir(dir);
}
