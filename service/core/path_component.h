#pragma once
// Names that come from the platform or the peer (lesson keys, slide ids, file
// names taken from addresses) become part of local paths only through this check.
#include <string>

namespace lmws {

// Not empty, not "." or "..", no '/' or '\\' and no NUL: a name that stays
// inside the folder it is joined to.
bool isSingleComponent(const std::string& name);

}  // namespace lmws
