#pragma once
// Deflate helpers over zlib (the zlib stream format) and single-entry access
// to zip archives over minizip. Results only: 0 on success, -1 on failure;
// no logging. Re-entrant, no shared state.
#include <cstddef>
#include <string>

namespace orvex::commons {

// The one inflate buffer: a larger result is refused. The policy documents
// inflated here fit in it.
constexpr size_t kMaxInflatedBytes = 65536;
constexpr int kZipEntryLevel = 9;

// One zlib stream at the default level; `out` is replaced only on success.
// -1 for an empty input.
int compress_buffer(const std::string& input, std::string& out);
// -1 for an empty or corrupt input and for one that inflates to more than
// kMaxInflatedBytes; `out` is then unchanged.
int uncompress_buffer(const std::string& input, std::string& out);

// Adds the data as a new entry, creating the archive when it does not exist.
// The archive is written beside itself under a temporary name and moved into
// place when whole; an empty path, entry name or data is refused and no file
// is left behind.
int zip_add_string(const std::string& archive, const std::string& entry, const std::string& data);
int zip_add_buffer(const std::string& archive, const std::string& entry, const void* data, size_t length);
// The whole file as the entry's data; an empty or unreadable file is refused.
int zip_add_file(const std::string& archive, const std::string& entry, const std::string& file);
// The first entry whose name matches without regard to ASCII case.
int zip_extract_to_string(const std::string& archive, const std::string& entry, std::string& out);
// Writes the entry to the file named by the entry (relative to the current
// folder), whole or not at all; -1 when nothing was extracted or written.
int zip_extract_to_file(const std::string& archive, const std::string& entry);

}  // namespace orvex::commons
