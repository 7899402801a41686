/*
 * Judges a name by its characters alone, without asking the file system.
 */
#include "path_component.h"

namespace lmws {

bool isSingleComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace lmws
