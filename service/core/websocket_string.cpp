/*
 * Keeps a heap copy of a text with its length, and writes bytes in percent-encoded form. Non-null
 * text reaches the object through assign(), and release() brings it back to the state without a
 * buffer. Null and empty differ in storage: null has no buffer, while "" owns one byte for the
 * terminator. Copying goes by the stored length, so text taken from a std::string may contain zero
 * bytes.
 */
#include "websocket_string.h"

#include <cstring>
#include <vector>

namespace {
const char kHexDigits[] = "0123456789ABCDEF";
}

WebSocketString::WebSocketString() = default;

WebSocketString::WebSocketString(const char* text) {
    if (text != nullptr) assign(text, std::strlen(text));
}

WebSocketString::WebSocketString(const std::string& text) { assign(text.data(), text.size()); }

WebSocketString::WebSocketString(const WebSocketString& other) {
    // text_ is still null from its member initializer, so skipping assign() makes the copy of a
    // null string null too.
    if (other.text_ != nullptr) assign(other.text_, other.length_);
}

WebSocketString::~WebSocketString() { release(); }

void WebSocketString::release() {
    delete[] text_;
    text_ = nullptr;
    length_ = 0;
    size_ = 0;
}

void WebSocketString::assign(const char* text, size_t length) {
    // Allocating before release() also leaves the old text in place if new throws.
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    release();
    text_ = copy;
    length_ = length;
    size_ = length + 1;
}

WebSocketString& WebSocketString::operator=(const WebSocketString& other) {
    if (this == &other) return *this;
    if (other.text_ == nullptr) {
        release();
    } else {
        assign(other.text_, other.length_);
    }
    return *this;
}

WebSocketString& WebSocketString::operator=(const char* text) {
    if (text == nullptr) {
        release();
    } else if (text != text_) {
        // assign() copies before releasing, so a pointer into our own buffer is safe too.
        assign(text, std::strlen(text));
    }
    return *this;
}

bool WebSocketString::operator==(const WebSocketString& other) const {
    if (length_ != other.length_) return false;
    // Length 0 covers both null and "", so those two compare equal and memcmp is not handed a null
    // pointer.
    if (length_ == 0) return true;
    return std::memcmp(text_, other.text_, length_) == 0;
}

WebSocketString WebSocketString::operator+(const WebSocketString& other) {
    std::string joined;
    joined.reserve(length_ + other.length_);
    if (text_) joined.append(text_, length_);
    if (other.text_) joined.append(other.text_, other.length_);
    // joined is a real string even when both sides are null, so the sum then is "" with a buffer,
    // not null.
    return WebSocketString(joined);
}

const char* WebSocketString::toUrlEncodeString() const {
    thread_local std::vector<char> buffer;
    // Three characters per byte plus the terminator: "A/" needs 7 and gives "%41%2F". A null text
    // needs 1 and gives "".
    const size_t needed = length_ * 3 + 1;
    if (buffer.size() < needed) buffer.resize(needed);
    char* out = buffer.data();
    for (size_t i = 0; i < length_; ++i) {
        const unsigned char c = static_cast<unsigned char>(text_[i]);
        *out++ = '%';
        *out++ = kHexDigits[c >> 4];
        *out++ = kHexDigits[c & 0x0F];
    }
    *out = '\0';
    return buffer.data();
}

void WebSocketString::EncodeUrlEncodeString(const unsigned char* source, char* destination) {
    if (destination == nullptr) return;
    char* out = destination;
    if (source != nullptr) {
        // Stops at the first zero byte, unlike toUrlEncodeString(), which goes by length_.
        for (; *source; ++source) {
            const unsigned char c = *source;
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' ||
                               c == '.';
            if (plain) {
                *out++ = static_cast<char>(c);
            } else {
                *out++ = '%';
                *out++ = kHexDigits[c >> 4];
                *out++ = kHexDigits[c & 0x0F];
            }
        }
    }
    *out = '\0';
}
