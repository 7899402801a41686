// Data of other programs' drags: the first byte picks the type the rest
// arrives as (link, uri-list); neither decoder may read outside the bytes or
// give broken UTF-16.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/outside_data.h"

namespace {

void CheckWellFormed(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const bool high = s[i] >= 0xD800 && s[i] <= 0xDBFF, low = s[i] >= 0xDC00 && s[i] <= 0xDFFF;
    if (low) std::abort();
    if (high && !(i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)) std::abort();
    if (high) ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  if (data[0] % 2 == 0) {
    const std::u16string link = SOUI::DecodeMozUrl(rest, n);
    CheckWellFormed(link);
    if (link.find(u'\0') != std::u16string::npos) std::abort();
  } else {
    // GTK hands the list over as NUL-ended text split into URIs.
    const std::string text(reinterpret_cast<const char*>(rest), n);
    gchar** uris = g_uri_list_extract_uris(text.c_str());
    for (const std::u16string& f : SOUI::FilesFromUris(uris)) CheckWellFormed(f);
    g_strfreev(uris);
  }
  return 0;
}
