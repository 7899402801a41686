/*
 * Reads the two replies of the connection step and writes the query string of the polling
 * handshake. The reply nodes preset their members, then fill them from the parsed JSON, so a
 * rejected text leaves the presets standing. The query node stores its values as given and encodes
 * them when the string is built. At that moment it also fetches the audio channels from
 * LoginConfig, so two calls can differ if that configuration changes in between.
 */
#include "handshake_nodes.h"

#include <vector>

#include "json_reading.h"
#include "login_config.h"

namespace js = lmws::json;

namespace {

constexpr int kChannelBufferSize = 1024;
const char kHexDigits[] = "0123456789ABCDEF";

// Compares plain ranges, so the result does not depend on the locale.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Characters that carry no meaning inside a query value stay as they are, so
// ordinary values go out byte for byte; '&', '=', '+', '#', '%', blanks,
// controls and non-ASCII bytes are escaped. keepEscapes leaves well-formed
// "%XX" triplets alone for a value that arrives already encoded.
std::string encodeQueryValue(const std::string& value, bool keepEscapes) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                           c == '~' || c == '!' || c == '$' || c == '\'' || c == '(' ||
                           c == ')' || c == '*' || c == ',' || c == ';' || c == ':' ||
                           c == '@' || c == '/' || c == '?';
        if (plain) {
            // The value "a b" becomes "a%20b": the letters are copied here, the blank goes through
            // the hex branch.
            out += static_cast<char>(c);
        } else if (keepEscapes && c == '%' && i + 2 < value.size() && isHex(value[i + 1]) &&
                   isHex(value[i + 2])) {
            // Copies the triplet whole and skips its two digits; the loop's own increment passes
            // the '%'. A '%' without two hex digits behind it is escaped instead, so "%2" becomes
            // "%252".
            out.append(value, i, 3);
            i += 2;
        } else {
            out += '%';
            // The unsigned byte splits into two digits: 0xE4 gives 'E' from the high half and '4'
            // from the low one.
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

// --------------------------------------------------------- FetchServerJsonNode

FetchServerJsonNode::FetchServerJsonNode(const std::string& reply) : code(-1), data("") {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) return;
    // Parsed JSON without a numeric "code" gives 0, as does a code written as a string, while a
    // rejected text keeps the preset -1.
    code = js::asInt(js::member(root, "code"));
    data = js::asWsText(js::member(root, "data"));
}

FetchServerJsonNode::~FetchServerJsonNode() = default;

// ----------------------------------------------------------------- SIdJsonNode

SIdJsonNode::SIdJsonNode(const std::string& reply) : sid(""), pingInterval(-1), pingTimeout(-1) {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) return;
    sid = js::asWsText(js::member(root, "sid"));
    // Both intervals follow the same rule: -1 after a rejected text, 0 when the member is missing
    // or not a number.
    pingInterval = js::asInt(js::member(root, "pingInterval"));
    pingTimeout = js::asInt(js::member(root, "pingTimeout"));
}

SIdJsonNode::~SIdJsonNode() = default;

// ------------------------------------------------------------- SocketQueryNode

SocketQueryNode::SocketQueryNode(const std::string& name, const std::string& mobile,
                                 const std::string& password, const std::string& lessonUID,
                                 const std::string& lessonType, const std::string& role,
                                 int lastIndex, int lastMessageIndex, int eio,
                                 const std::string& transport, const std::string& t)
    : name(name),
      mobile(mobile),
      password(password),
      lessonUID(lessonUID),
      lessonType(lessonType),
      role(role),
      lastIndex(lastIndex),
      lastMessageIndex(lastMessageIndex),
      eio(eio),
      transport(transport),
      t(t) {}

SocketQueryNode::~SocketQueryNode() = default;

std::string SocketQueryNode::toQueryString() const {
    // Zero-filled, because the buffer is read below as a C string and must end in a NUL even if
    // nothing is written to it.
    std::vector<char> channels(kChannelBufferSize, '\0');
    LoginConfig::getAudioChannelsAsString(channels.data(), kChannelBufferSize);

    std::string query;
    // The name is already encoded. Without keepEscapes its "%E4" would go out as "%25E4" and be
    // decoded to the wrong text.
    query += "name=" + encodeQueryValue(name, true);
    query += "&channel=" + encodeQueryValue(channels.data(), false);
    query += "&mobile=" + encodeQueryValue(mobile, false);
    query += "&password=" + encodeQueryValue(password, false);
    query += "&lessonUID=" + encodeQueryValue(lessonUID, false);
    query += "&lessonType=" + encodeQueryValue(lessonType, false);
    query += "&role=" + encodeQueryValue(role, false);
    query += "&lastIndex=" + std::to_string(lastIndex);
    query += "&lastMessageIndex=" + std::to_string(lastMessageIndex);
    query += "&EIO=" + std::to_string(eio);
    query += "&transport=" + encodeQueryValue(transport, false);
    query += "&t=" + encodeQueryValue(t, false);
    // Counts the encoded length, where an escaped byte takes three characters. The query is
    // refused whole, since a cut one would lose its last parameters.
    if (query.size() > kMaxQueryLength) return std::string();
    return query;
}
