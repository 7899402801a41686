/*
 * Reads signalling events for audio and video calls into nodes, and writes WebRTC messages back as
 * JSON text. Each parser accepts an event array and takes its data from the second element; a text
 * that fails this check leaves the node in its empty state. Lists are copied into vectors, and the
 * indexed getters check their bounds and fall back to an empty value, "" or -1. Channel names in
 * two of the nodes go through one shared lookup, AudioChannelNode::getTypeByName. The message node
 * is the one that also builds text, choosing its layout by the message type.
 */
#include "webrtc_nodes.h"

#include <cstdio>
#include <cstring>

#include "json_reading.h"
#include "utilities.h"

namespace js = lmws::json;

namespace {

// Ample for the decimal form of a 64-bit number, which needs at most 20 characters and the closing
// NUL.
constexpr size_t kSidBufferSize = 100;

// Prepares a value for the quotes that toJsonString writes by hand. Without escaping, a quote or
// line break inside an SDP would break the surrounding JSON. Null text becomes an empty string and
// never reaches js::escape.
std::string text(const WebSocketString& value) {
    return value.toString() ? js::escape(value.toString()) : std::string();
}

// Null is tested first because strcmp must not receive it, so a value without text equals no
// literal, not even "".
bool equals(const WebSocketString& value, const char* literal) {
    return value.toString() != nullptr && std::strcmp(value.toString(), literal) == 0;
}

}  // namespace

// -------------------------------------------------------------- AudioChannelNode

AudioChannelNode::AudioChannelNode() : type(AUDIO_CHANNEL_NONE) {}

AudioChannelNode::AudioChannelNode(const std::string& eventText) : type(AUDIO_CHANNEL_NONE) {
    parseJson(eventText);
}

AudioChannelNode::AudioChannelNode(const AudioChannelNode& other) = default;
AudioChannelNode& AudioChannelNode::operator=(const AudioChannelNode& other) = default;
AudioChannelNode::~AudioChannelNode() = default;

// The reset comes before the parse, so a rejected text leaves no channel from an earlier event
// behind.
void AudioChannelNode::parseJson(const std::string& eventText) {
    type = AUDIO_CHANNEL_NONE;
    others.clear();
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& payload = root[1];
    type = getTypeByName(js::asText(js::member(payload, "name")).c_str());
    const Json::Value& list = js::member(payload, "others");
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        // An unknown name is stored as AUDIO_CHANNEL_NONE instead of being skipped, which keeps
        // the indexes in step with the event's list: "orvex", "x", "tavira" gives three entries
        // with NONE in the middle.
        others.push_back(getTypeByName(js::asText(list[i]).c_str()));
    }
}

// Past the end the answer is AUDIO_CHANNEL_NONE, the same as for an unknown name, so a caller
// can't tell the two apart by the result.
AudioChannelNode::_AudioChannelType AudioChannelNode::getOtherType(unsigned int index) const {
    return index < others.size() ? static_cast<_AudioChannelType>(others[index])
                                 : AUDIO_CHANNEL_NONE;
}

// The match is exact and case-sensitive: "tavira" is found, "Tavira" gives AUDIO_CHANNEL_NONE.
// Null is accepted and gives NONE as well.
AudioChannelNode::_AudioChannelType AudioChannelNode::getTypeByName(const char* name) {
    if (name == nullptr) return AUDIO_CHANNEL_NONE;
    if (std::strcmp(name, "tavira") == 0) return AUDIO_CHANNEL_TAVIRA;
    if (std::strcmp(name, "orvex") == 0) return AUDIO_CHANNEL_ORVEX;
    if (std::strcmp(name, "corvane") == 0) return AUDIO_CHANNEL_CORVANE;
    return AUDIO_CHANNEL_NONE;
}

// ------------------------------------------------------------- WebRTCMessageNode

WebRTCMessageNode::WebRTCMessageNode() : sdpMLineIndex(-1) {}

// The index starts at -1 here because parseJson assigns it only for a candidate message or when
// the text is rejected.
WebRTCMessageNode::WebRTCMessageNode(const std::string& eventText) : sdpMLineIndex(-1) {
    parseJson(eventText);
}

WebRTCMessageNode::WebRTCMessageNode(const WebRTCMessageNode& other) = default;
WebRTCMessageNode& WebRTCMessageNode::operator=(const WebRTCMessageNode& other) = default;
WebRTCMessageNode::~WebRTCMessageNode() = default;

void WebRTCMessageNode::init() {
    to = from = sid = roomType = type = prefix = "";
    name = payloadType = sdp = candidate = sdpMid = "";
    jsonText = "";
    sdpMLineIndex = -1;
}

// Reads the common fields first, then the payload fields that belong to the type. Payload fields
// of other types are not touched on success; toJsonString picks its fields by the same types, so
// it doesn't write them.
void WebRTCMessageNode::parseJson(const std::string& eventText) {
    Json::Value root;
    // isEventArray has to pass before root[1] is used as the message body.
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) {
        init();
        return;
    }
    const Json::Value& p = root[1];
    to = js::asWsText(js::member(p, "to"));
    from = js::asWsText(js::member(p, "from"));
    sid = js::asWsText(js::member(p, "sid"));
    roomType = js::asWsText(js::member(p, "roomType"));
    type = js::asWsText(js::member(p, "type"));
    prefix = js::asWsText(js::member(p, "prefix"));
    const Json::Value& payload = js::member(p, "payload");
    // These tests read the type member assigned just above, so that assignment has to stay ahead
    // of them. A type with no branch, such as "endOfCandidates", carries only the common fields.
    if (equals(type, "offer") || equals(type, "answer")) {
        payloadType = js::asWsText(js::member(payload, "type"));
        sdp = js::asWsText(js::member(payload, "sdp"));
    } else if (equals(type, "candidate")) {
        // The payload nests one object deeper here: the outer "candidate" is an object, and its
        // own "candidate" member holds the text.
        const Json::Value& c = js::member(payload, "candidate");
        candidate = js::asWsText(js::member(c, "candidate"));
        sdpMid = js::asWsText(js::member(c, "sdpMid"));
        sdpMLineIndex = js::asInt(js::member(c, "sdpMLineIndex"));
    } else if (equals(type, "mute") || equals(type, "unmute")) {
        name = js::asWsText(js::member(payload, "name"));
    }
    // Keeps the received text as the node's JSON until toJsonString replaces it. Being passed as a
    // C string, it ends at the first NUL.
    jsonText = eventText.c_str();
}

// Builds the outgoing text from the current fields and stores it in jsonText, replacing the text
// received. The sender's "from" is not written. The returned pointer refers to that member, so
// copy the text before parsing or building again with this node. A type without a branch yields
// empty text.
const char* WebRTCMessageNode::toJsonString() {
    std::string out;
    if (equals(type, "offer") || equals(type, "answer")) {
        out = "[\"message\",{\"to\": \"" + text(to) + "\",\"sid\":\"" + text(sid) +
              "\",\"roomType\":\"" + text(roomType) + "\",\"type\":\"" + text(type) +
              "\",\"payload\":{\"type\":\"" + text(payloadType) + "\",\"sdp\":\"" + text(sdp) +
              "\"},\"prefix\":\"" + text(prefix) + "\"}]";
    } else if (equals(type, "candidate")) {
        // The line index goes out as a bare number while the other values are quoted. With index 0
        // and mid "audio" the inner object ends in "sdpMid":"audio","sdpMLineIndex":0.
        out = "[\"message\",{\"to\":\"" + text(to) + "\",\"sid\":\"" + text(sid) +
              "\",\"roomType\":\"" + text(roomType) + "\",\"type\":\"" + text(type) +
              "\",\"payload\":{\"candidate\":{\"candidate\":\"" + text(candidate) +
              "\",\"sdpMid\":\"" + text(sdpMid) +
              "\",\"sdpMLineIndex\":" + std::to_string(sdpMLineIndex) + "}},\"prefix\":\"" +
              text(prefix) + "\"}]";
    } else if (equals(type, "endOfCandidates")) {
        // This type has no payload, so "prefix" follows "type" directly.
        out = "[\"message\",{\"to\":\"" + text(to) + "\",\"sid\":\"" + text(sid) +
              "\",\"roomType\":\"" + text(roomType) + "\",\"type\":\"" + text(type) +
              "\",\"prefix\":\"" + text(prefix) + "\"}]";
    } else if (equals(type, "mute") || equals(type, "unmute")) {
        // A mute of "audio" carries "payload":{"name":"audio"}; unmute has the same layout and
        // differs only in "type".
        out = "[\"message\",{\"to\": \"" + text(to) + "\",\"sid\":\"" + text(sid) +
              "\",\"roomType\":\"" + text(roomType) + "\",\"type\":\"" + text(type) +
              "\",\"payload\":{\"name\":\"" + text(name) + "\"},\"prefix\":\"" + text(prefix) +
              "\"}]";
    }
    // A message that would not fit is refused rather than cut.
    if (out.size() >= kMaxTextSize) out.clear();
    // Stored before returning because the local string ends with this call, and a pointer into it
    // would dangle.
    jsonText = out;
    return jsonText.toString();
}

// Makes a session id from the local time of day in milliseconds. The buffer belongs to the calling
// thread: threads don't overwrite each other, but the next call on the same thread replaces the
// text, so a caller that keeps the id must copy it.
const char* WebRTCMessageNode::generateSid() {
    thread_local char buffer[kSidBufferSize];
    TimeOfDay now{};
    getLocalTimeOfDay(&now);
    // Widened before multiplying so that the product is computed in 64 bits. For example, 5
    // seconds and 42 milliseconds give 5 * 1000 + 42 = 5042, hence the id "5042".
    const long long milliseconds =
        static_cast<long long>(now.seconds) * 1000 + static_cast<long long>(now.milliseconds);
    std::snprintf(buffer, sizeof(buffer), "%lld", milliseconds);
    return buffer;
}

// -------------------------------------------------------------------- WebRTCJoin

WebRTCJoin::Client::Client() : screen(false), video(false), audio(false) {}
WebRTCJoin::Client::Client(const Client& other) = default;
WebRTCJoin::Client& WebRTCJoin::Client::operator=(const Client& other) = default;
WebRTCJoin::Client::~Client() = default;

WebRTCJoin::User::User() = default;
WebRTCJoin::User::User(const User& other) = default;
WebRTCJoin::User& WebRTCJoin::User::operator=(const User& other) = default;
WebRTCJoin::User::~User() = default;

WebRTCJoin::WebRTCJoin() = default;

WebRTCJoin::WebRTCJoin(const std::string& eventText) { parseJson(eventText); }

WebRTCJoin::~WebRTCJoin() = default;

// Joins two parts of the event: "users" is a list that sets the order, and "clients" is a map
// looked up by user id. A map entry whose id no listed user has is not stored.
void WebRTCJoin::parseJson(const std::string& eventText) {
    clients.clear();
    users.clear();
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& p = root[1];
    const Json::Value& clientMap = js::member(p, "clients");
    const Json::Value& list = js::member(p, "users");
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        const Json::Value& u = list[i];
        User user;
        user.id = js::asWsText(js::member(u, "id"));
        user.mobile = js::asWsText(js::member(u, "mobile"));
        user.role = js::asWsText(js::member(u, "role"));
        users.push_back(user);

        const Json::Value& entry = js::member(clientMap, user.id.toString());
        // A user without a client entry stays in users but adds nothing to clients, so the two
        // lists can't be matched by index. With users a, b, c and entries for a and c,
        // getClientAt(1) is c while getUserAt(1) is b; match them by id.
        if (entry.isNull()) continue;
        Client client;
        // The id comes from the user, since the map holds it as the key and the entry is read only
        // for its three media flags.
        client.id = user.id;
        client.screen = js::asBool(js::member(entry, "screen"));
        client.video = js::asBool(js::member(entry, "video"));
        client.audio = js::asBool(js::member(entry, "audio"));
        clients.push_back(client);
    }
}

// An index past the end gives one shared empty client with all flags false. A reference to a real
// client is valid only until the next parseJson clears the list.
const WebRTCJoin::Client& WebRTCJoin::getClientAt(unsigned int index) const {
    static const Client kEmpty;
    return index < clients.size() ? clients[index] : kEmpty;
}

const WebRTCJoin::User& WebRTCJoin::getUserAt(unsigned int index) const {
    static const User kEmpty;
    return index < users.size() ? users[index] : kEmpty;
}

// ------------------------------------------------------------ WebRTCUserJoinRoom

WebRTCUserJoinRoom::WebRTCUserJoinRoom() { init(); }

WebRTCUserJoinRoom::WebRTCUserJoinRoom(const std::string& eventText) { parseJson(eventText); }

WebRTCUserJoinRoom::WebRTCUserJoinRoom(const WebRTCUserJoinRoom& other) = default;
WebRTCUserJoinRoom& WebRTCUserJoinRoom::operator=(const WebRTCUserJoinRoom& other) = default;
WebRTCUserJoinRoom::~WebRTCUserJoinRoom() = default;

void WebRTCUserJoinRoom::init() {
    id = mobile = role = "";
    channels.clear();
}

// Starting with init() makes a reused node forget the previous user and channels, even when the
// new text is rejected.
void WebRTCUserJoinRoom::parseJson(const std::string& eventText) {
    init();
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& p = root[1];
    id = js::asWsText(js::member(p, "id"));
    mobile = js::asWsText(js::member(p, "mobile"));
    role = js::asWsText(js::member(p, "role"));
    const Json::Value& list = js::member(p, "channel");
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        // The temporary string lives until the end of this statement, long enough for the lookup,
        // which keeps no pointer to it. Unknown names still take a slot as AUDIO_CHANNEL_NONE.
        channels.push_back(AudioChannelNode::getTypeByName(js::asText(list[i]).c_str()));
    }
}

AudioChannelNode::_AudioChannelType WebRTCUserJoinRoom::getChannelTypeAt(unsigned int index) const {
    return index < channels.size() ? static_cast<AudioChannelNode::_AudioChannelType>(channels[index])
                                   : AudioChannelNode::AUDIO_CHANNEL_NONE;
}

// ------------------------------------------------------------------- TurnServers

TurnServers::TurnServers() = default;
TurnServers::TurnServers(const std::string& eventText) { parseJson(eventText); }
TurnServers::TurnServers(const TurnServers& other) = default;
TurnServers& TurnServers::operator=(const TurnServers& other) = default;
TurnServers::~TurnServers() = default;

// Here the second element is itself the list of servers, not an object with a named member. The
// old servers go first, so a rejected text leaves an empty list.
void TurnServers::parseJson(const std::string& eventText) {
    servers.clear();
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& list = root[1];
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        Server server;
        server.url = js::asWsText(js::member(list[i], "url"));
        server.username = js::asWsText(js::member(list[i], "username"));
        server.credential = js::asWsText(js::member(list[i], "credential"));
        servers.push_back(server);
    }
}

// Returns "" both past the end and for a server whose username has no text, so callers never get
// null. The pointer refers to the stored server and ends with the next parse.
const char* TurnServers::getUserNameOf(unsigned int index) const {
    return index < servers.size() && servers[index].username.toString()
               ? servers[index].username.toString()
               : "";
}

const char* TurnServers::getCredentialOf(unsigned int index) const {
    return index < servers.size() && servers[index].credential.toString()
               ? servers[index].credential.toString()
               : "";
}

const char* TurnServers::getUrlOf(unsigned int index) const {
    return index < servers.size() && servers[index].url.toString() ? servers[index].url.toString()
                                                                   : "";
}

// ------------------------------------------------------------------ STurnServers

STurnServers::STurnServers() = default;
STurnServers::STurnServers(const std::string& eventText) { parseJson(eventText); }
STurnServers::STurnServers(const STurnServers& other) = default;
STurnServers& STurnServers::operator=(const STurnServers& other) = default;
STurnServers::~STurnServers() = default;

// Same list layout as for TurnServers, but each entry carries a numeric expiry in place of a
// username and credential.
void STurnServers::parseJson(const std::string& eventText) {
    servers.clear();
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& list = root[1];
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        Server server;
        server.url = js::asWsText(js::member(list[i], "url"));
        server.expiry = js::asInt(js::member(list[i], "expiry"));
        servers.push_back(server);
    }
}

const char* STurnServers::getServerUrlOf(unsigned int index) const {
    return index < servers.size() && servers[index].url.toString() ? servers[index].url.toString()
                                                                   : "";
}

// -1 stands for an index past the end; otherwise the number is returned as it was read, with no
// check against the clock.
int STurnServers::getExpiry(unsigned int index) const {
    return index < servers.size() ? servers[index].expiry : -1;
}
