#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "lmws_export.h"

// Path wrapper. Paths are UTF-8 with '/' separators; "the folder of the
// running program" is the folder of /proc/self/exe.
class LMWS_API File {
public:
    File(const std::string& path);
    File(const File& other);
    ~File();
    File& operator=(const File& other);
    bool operator==(const File& other) const;
    bool operator==(const std::string& path) const;

    const std::string& getFileName() const { return path_; }
    bool exist();
    bool isDirectory();
    long getFileSize();
    void Delete();

    // Folder of the running executable with a trailing '/'; computed once.
    static const char* getCurPath();
    static void makeDir(const std::string& path);
    static void removeDir(const std::string& path);
    // Appends the folder's entries: sub-folders as full paths, files as bare
    // names; with recursive set a sub-folder's own entries come before it.
    static void getFiles(const std::string& path, std::vector<File>& files, bool recursive);

private:
    // Tests point the program folder elsewhere (file_testing.h).
    friend struct FileTesting;
    // The program folder and the once flag of its computation.
    static std::string& curPathStorage();
    static std::once_flag& curPathOnce();

    std::string path_;
};
