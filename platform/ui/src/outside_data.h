// Decoders of the data other programs' drags bring (XDND), kept apart from
// GTK so tests and the fuzz target reach them without a display (exported
// from the shared library for the tests only).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "soui/export.h"
#include "soui/types.h"

namespace SOUI {

// "text/x-moz-url": address, line feed, title. Most programs send UTF-16LE
// (with or without a byte-order mark), a few UTF-8; either may end in NULs.
// Broken sequences become U+FFFD.
SOUI_API std::u16string DecodeMozUrl(const unsigned char* bytes, size_t length);

// The local file names of a uri-list's URIs (a NULL-ended array); other
// URIs are left out.
SOUI_API std::vector<std::u16string> FilesFromUris(const char* const* uris);

}  // namespace SOUI
