// Outside bytes as a cache file or a fetched policy body: decoding either
// fails cleanly or gives a document that encodes and decodes to itself, with
// and without the unknown fields kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_file.h"

namespace {

template <class Document>
void roundTrip(const uint8_t* data, size_t size) {
    Document doc;
    if (!orvex::rtc::cache::decodeDocument(data, size, doc)) return;
    std::string bytes;
    if (!orvex::rtc::cache::encodeDocument(doc, bytes)) std::abort();
    Document again;
    if (!orvex::rtc::cache::decodeDocument(bytes.data(), bytes.size(), again)) std::abort();
    std::string twice;
    if (!orvex::rtc::cache::encodeDocument(again, twice) || twice != bytes) std::abort();
}

// With its unknown top-level fields kept, a document reads back with the same
// fields and writes the same bytes.
void roundTripKeepingUnknown(const uint8_t* data, size_t size) {
    using namespace orvex::rtc::cache;
    CacheDocument doc;
    UnknownFields unknown;
    if (!decodeDocument(data, size, doc, unknown)) return;
    std::string bytes;
    if (!encodeDocument(doc, unknown, bytes)) std::abort();
    CacheDocument again;
    UnknownFields unknownAgain;
    if (!decodeDocument(bytes.data(), bytes.size(), again, unknownAgain)) std::abort();
    std::string twice;
    if (!encodeDocument(again, unknownAgain, twice) || twice != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy so that any over-read leaves the allocation.
    auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    roundTrip<orvex::rtc::cache::CacheDocument>(copy, size);
    roundTrip<orvex::rtc::cache::PolicyDocument>(copy, size);
    roundTripKeepingUnknown(copy, size);
    std::free(copy);
    return 0;
}
