/*
 * Uses up the once flag before storing the folder, so getCurPath computes nothing.
 */
#include "file_testing.h"

void FileTesting::setCurPath(const std::string& folder) {
    std::call_once(File::curPathOnce(), [] {});
    std::string path = folder;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    File::curPathStorage() = path;
}
