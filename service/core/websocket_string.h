#pragma once
#include <cstddef>
#include <string>

#include "lmws_export.h"

// Owned, possibly-null text used by every message class. A string that
// "holds nothing" has no buffer at all; toString() then returns null.
class LMWS_API WebSocketString {
public:
    WebSocketString();
    WebSocketString(const char* text);
    WebSocketString(const std::string& text);
    WebSocketString(const WebSocketString& other);
    virtual ~WebSocketString();

    WebSocketString& operator=(const WebSocketString& other);
    WebSocketString& operator=(const char* text);
    bool operator==(const WebSocketString& other) const;
    WebSocketString operator+(const WebSocketString& other);

    unsigned getLength() const { return static_cast<unsigned>(length_); }
    const char* toString() const { return text_; }

    // Every byte as "%XX". The result lives in a per-thread buffer, valid
    // until this thread's next call, so concurrent work items never share it.
    const char* toUrlEncodeString() const;

    // Copies letters, digits, ' ', '+', '-', '.' and writes every other byte as
    // "%XX". destination must hold 3 bytes per source byte plus one.
    static void EncodeUrlEncodeString(const unsigned char* source, char* destination);

private:
    void assign(const char* text, size_t length);
    void release();

    char* text_ = nullptr;
    size_t length_ = 0;
    size_t size_ = 0;
};
