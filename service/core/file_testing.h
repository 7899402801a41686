#pragma once
// Tests only (lmws_testing): the program folder of File. Not part of the
// library's exports.
#include <string>

#include "file.h"

struct FileTesting {
    // Points the program folder at folder (a trailing '/' is added), as a
    // test's private temporary folder; any later getCurPath returns it.
    static void setCurPath(const std::string& folder);
};
