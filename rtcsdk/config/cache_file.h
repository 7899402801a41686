#pragma once
// The cache file and the policy body as bytes: each is one bare struct in
// Thrift's compact protocol, with nothing around it. Readers decode from a
// memory buffer and stop at the struct's stop field, so bytes after it are
// ignored. No Thrift exception leaves these functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cache_types.h"

namespace orvex::rtc::cache {

constexpr char kCacheFileName[] = "orvexsdk.dat";

// A top-level field the schema does not know (a later writer's), as read: its
// compact type nibble (a boolean's value included), its id and the bytes of
// its value. Thrift's own reader drops these; keeping them beside the document
// lets a rewrite of the file carry them on.
struct UnknownField {
    int16_t id = 0;
    uint8_t type = 0;
    std::string value;
    bool operator==(const UnknownField& other) const {
        return id == other.id && type == other.type && value == other.value;
    }
};
using UnknownFields = std::vector<UnknownField>;

// Decodes one document into `out`. False, with `out` unchanged, when the
// bytes are corrupt, cut short, carry an unknown wire type, or are empty.
bool decodeDocument(const void* data, size_t size, CacheDocument& out);
bool decodeDocument(const void* data, size_t size, PolicyDocument& out);
// The same, also giving the top-level fields the schema does not know, in the
// order read (`unknown` too is unchanged on failure).
bool decodeDocument(const void* data, size_t size, CacheDocument& out, UnknownFields& unknown);

// The document's compact bytes; false only when Thrift refuses to write it.
bool encodeDocument(const CacheDocument& document, std::string& out);
bool encodeDocument(const PolicyDocument& document, std::string& out);
// The same with `unknown` after the document's own fields, before the stop;
// one whose id the document now writes itself is left out. A document read
// with its unknown fields and not changed comes back byte for byte.
bool encodeDocument(const CacheDocument& document, const UnknownFields& unknown, std::string& out);

// Reads the whole file and decodes one document. On failure `out` is
// unchanged and `error` holds errno of the file access, or EBADMSG when the
// bytes do not decode.
bool readCacheFile(const std::string& path, CacheDocument& out, int& error);
bool readCacheFile(const std::string& path, CacheDocument& out, UnknownFields& unknown, int& error);

// Writes the document from the file's first byte: the file is created when
// missing (owner read/write) and never truncated, so bytes after a shorter
// document stay where they were and readers ignore them.
bool writeCacheFile(const std::string& path, const CacheDocument& document, int& error);
bool writeCacheFile(const std::string& path, const CacheDocument& document, const UnknownFields& unknown,
                    int& error);

}  // namespace orvex::rtc::cache
