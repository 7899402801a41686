/*
 * Builds request addresses and bodies as plain strings; nothing is sent from here. Base addresses
 * come from the environment or the compiled-in defaults. Bodies go through fill, which walks a
 * template and passes each value through the encoder its wrapper chose: urlEncode for forms,
 * jsonEscape for JSON, none for fillTemplate. The address functions join their parts directly and
 * call urlEncode on the hashes, uids, names and tokens they insert.
 */
#include "request_address.h"

#include <cstdio>
#include <cstdlib>

namespace lmws {

namespace {

// A variable that is set but empty counts as unset.
std::string fromEnvironment(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Values are inserted as text and not scanned again, so a "%s" inside a value stays as it is. "%d"
// takes the next value just as "%s" does; surplus values are ignored. With urlEncode, "a=%s&b=%d"
// and the values "x y" and "3" give "a=x%20y&b=3".
std::string fill(const char* format, std::initializer_list<std::string> values,
                 std::string (*encode)(const std::string&)) {
    std::string out;
    if (format == nullptr) return out;
    auto next = values.begin();
    for (const char* p = format; *p != '\0'; ++p) {
        // "%%" is tested first, so "%%s" gives the text "%s" and uses up no value. After a final
        // '%', p[1] is the terminator, and the '%' is copied.
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
            if (next != values.end()) {
                out += encode != nullptr ? encode(*next) : *next;
                ++next;
            }
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

std::string defaultApiAddress() { return fromEnvironment(kApiAddressVariable, kDefaultApiAddress); }

std::string platformSiteAddress() {
    return fromEnvironment(kSiteAddressVariable, kDefaultSiteAddress);
}

std::string slideStorageAddress() {
    return fromEnvironment(kSlideStorageVariable, kDefaultSlideStorageAddress);
}

std::string lessonFileStorageAddress() {
    return fromEnvironment(kLessonFileStorageVariable, kDefaultLessonFileStorageAddress);
}

std::string updateDescriptionAddress() {
    return fromEnvironment(kUpdateDescriptionVariable, kDefaultUpdateDescriptionAddress);
}

std::string urlEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The bytes have to be unsigned: a signed one above 0x7F would shift to a negative index into
    // kHex. The bytes C3 A9 become "%C3%A9".
    for (unsigned char c : value) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string jsonEscape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string fillTemplate(const char* format, std::initializer_list<std::string> values) {
    return fill(format, values, nullptr);
}

std::string formBody(const char* format, std::initializer_list<std::string> values) {
    return fill(format, values, &urlEncode);
}

// jsonEscape adds no surrounding quotes; the template has to hold them.
std::string jsonBody(const char* format, std::initializer_list<std::string> values) {
    return fill(format, values, &jsonEscape);
}

std::string apiAddress(const std::string& base, const char* path) {
    return base + (path != nullptr ? path : "");
}

std::string apiAddressWithToken(const std::string& base, const char* path,
                                const std::string& token) {
    return apiAddress(base, path) + urlEncode(token);
}

std::string slideImageAddress(const std::string& storage, const std::string& hash, int index) {
    // Encoding turns a '/' in hash into "%2F", so the hash stays one path segment. Hash "ab" and
    // index 3 give the ending "ab/slide-3.png".
    return storage + urlEncode(hash) + "/slide-" + std::to_string(index) + ".png";
}

std::string slideImageFallbackAddress(const std::string& slideService, const std::string& hash,
                                      int index) {
    return slideService + path::kOssImage + "?ossUrl=" + urlEncode(hash) + "/slide-" +
           std::to_string(index) + ".png";
}

std::string slideListAddress(const std::string& storage, const std::string& hash) {
    return storage + urlEncode(hash) + "/slides.json";
}

std::string lessonFileAddress(const std::string& storage, const std::string& lessonUid,
                              const std::string& fileName, const std::string& stamp) {
    // Each part is encoded by itself, so a '?' or '/' inside a name cannot act as a separator:
    // "a?b" becomes "a%3Fb".
    return storage + urlEncode(lessonUid) + "/" + urlEncode(fileName) + "?t=" + urlEncode(stamp);
}

std::string helpPictureAddress(const std::string& storage, const std::string& lessonUid,
                               const std::string& pictureName) {
    return storage + urlEncode(lessonUid) + "/" + urlEncode(pictureName);
}

std::string socketPollingAddress(const std::string& lessonServer, const std::string& query) {
    return lessonServer + path::kSocketIo + query;
}

}  // namespace lmws
