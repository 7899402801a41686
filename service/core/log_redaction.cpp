#include "log_redaction.h"

#include <cctype>
#include <cstring>

namespace lmws {

namespace {

// Lower case; matched without regard to case.
constexpr const char* kSecretNames[] = {
    "password", "psw",          "token",        "access_token", "accesstoken",
    "refresh_token", "refreshtoken", "clientsecret", "credential",
};
constexpr const char* kMask = "***";
// Where an unquoted value ends.
constexpr const char* kValueEnds = "&,}]\"' \t\r\n";

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Length of the secret name that starts at text[at] as a whole word, else 0.
size_t secretNameAt(const std::string& text, size_t at) {
    if (at > 0 && isNameChar(text[at - 1])) return 0;
    for (const char* name : kSecretNames) {
        const size_t length = std::strlen(name);
        if (text.size() - at < length) continue;
        size_t i = 0;
        while (i < length && lower(text[at + i]) == name[i]) ++i;
        if (i == length && (at + length == text.size() || !isNameChar(text[at + length])))
            return length;
    }
    return 0;
}

size_t skipSpaces(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// The value after name (ending at `at`): its first and end positions, or
// false when no ':' or '=' follows the name.
bool valueAfter(const std::string& text, size_t at, size_t& begin, size_t& end) {
    // The name's own closing quote, plain or escaped.
    while (at < text.size() && (text[at] == '"' || text[at] == '\\')) ++at;
    at = skipSpaces(text, at);
    if (at >= text.size() || (text[at] != ':' && text[at] != '=')) return false;
    at = skipSpaces(text, at + 1);
    if (at < text.size() && text[at] == '"') {
        begin = at + 1;
        end = begin;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end > text.size()) end = text.size();
        return true;
    }
    if (text.compare(at, 2, "\\\"") == 0) {  // a JSON text inside a JSON string
        begin = at + 2;
        end = text.find("\\\"", begin);
        if (end == std::string::npos) end = text.size();
        return true;
    }
    begin = at;
    end = text.find_first_of(kValueEnds, begin);
    if (end == std::string::npos) end = text.size();
    return true;
}

}  // namespace

std::string redactSecrets(const std::string& text) {
    std::string out;
    size_t copied = 0;  // text before this position is in out (or masked)
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = secretNameAt(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        size_t begin = 0;
        size_t end = 0;
        if (!valueAfter(text, at + length, begin, end) || end <= begin) {
            at += length;
            continue;
        }
        if (out.empty()) out.reserve(text.size());
        out.append(text, copied, begin - copied);
        out += kMask;
        copied = end;
        at = end;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace lmws
