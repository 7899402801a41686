#pragma once
// The cache file and the policy body as bytes: each is one bare struct in
// Thrift's compact protocol, with nothing around it. Readers decode from a
// memory buffer and stop at the struct's stop field, so bytes after it are
// ignored. No Thrift exception leaves these functions.
#include <cstddef>
#include <string>

#include "cache_types.h"

namespace orvex::rtc::cache {

constexpr char kCacheFileName[] = "orvexsdk.dat";

// Decodes one document into `out`. False, with `out` unchanged, when the
// bytes are corrupt, cut short, carry an unknown wire type, or are empty.
bool decodeDocument(const void* data, size_t size, CacheDocument& out);
bool decodeDocument(const void* data, size_t size, PolicyDocument& out);

// The document's compact bytes; false only when Thrift refuses to write it.
bool encodeDocument(const CacheDocument& document, std::string& out);
bool encodeDocument(const PolicyDocument& document, std::string& out);

// Reads the whole file and decodes one document. On failure `out` is
// unchanged and `error` holds errno of the file access, or EBADMSG when the
// bytes do not decode.
bool readCacheFile(const std::string& path, CacheDocument& out, int& error);

// Writes the document from the file's first byte: the file is created when
// missing (owner read/write) and never truncated, so bytes after a shorter
// document stay where they were and readers ignore them.
bool writeCacheFile(const std::string& path, const CacheDocument& document, int& error);

}  // namespace orvex::rtc::cache
