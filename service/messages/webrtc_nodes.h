#pragma once
// Audio/video signalling events: the chosen audio/video path, peer-connection
// messages (read and written), participants, and relay and STUN servers.
#include <string>
#include <vector>

#include "lmws_export.h"
#include "websocket_string.h"

// "audio channel".
class LMWS_API AudioChannelNode {
public:
    enum _AudioChannelType {
        AUDIO_CHANNEL_NONE = -1,
        AUDIO_CHANNEL_TAVIRA = 0,
        AUDIO_CHANNEL_ORVEX = 1,
        AUDIO_CHANNEL_CORVANE = 2,
    };

    AudioChannelNode();
    AudioChannelNode(const std::string& eventText);
    AudioChannelNode(const AudioChannelNode& other);
    AudioChannelNode& operator=(const AudioChannelNode& other);
    ~AudioChannelNode();

    void parseJson(const std::string& eventText);

    _AudioChannelType getType() const { return static_cast<_AudioChannelType>(type); }
    bool haveOthers() const { return !others.empty(); }
    unsigned int otherCount() const { return static_cast<unsigned int>(others.size()); }
    _AudioChannelType getOtherType(unsigned int index) const;

    // Exact, case-sensitive: "tavira", "orvex", "corvane"; anything else -1.
    static _AudioChannelType getTypeByName(const char* name);

private:
    int type;
    std::vector<int> others;
};

// "message": one peer-connection signalling message. The classroom fills the
// fields with raw texts and the writer escapes them.
class LMWS_API WebRTCMessageNode {
public:
    // Limit of the written text, terminating zero included.
    static constexpr size_t kMaxTextSize = 10240;

    WebRTCMessageNode();
    WebRTCMessageNode(const std::string& eventText);
    WebRTCMessageNode(const WebRTCMessageNode& other);
    WebRTCMessageNode& operator=(const WebRTCMessageNode& other);
    ~WebRTCMessageNode();

    void init();
    void parseJson(const std::string& eventText);
    // Writes the message for its type into jsonText and returns it; empty for
    // a type without a form or a text beyond kMaxTextSize.
    const char* toJsonString();
    // Milliseconds since 1970 on the local clock, in a buffer of the calling
    // thread that the next call overwrites.
    static const char* generateSid();

    WebSocketString to;
    WebSocketString from;
    WebSocketString sid;
    WebSocketString roomType;
    WebSocketString type;
    WebSocketString prefix;
    WebSocketString name;
    WebSocketString payloadType;
    WebSocketString sdp;
    WebSocketString candidate;
    WebSocketString sdpMid;
    int sdpMLineIndex;
    WebSocketString jsonText;
};

// "clients": the participants and their media state.
class LMWS_API WebRTCJoin {
public:
    struct LMWS_API Client {
        Client();
        Client(const Client& other);
        Client& operator=(const Client& other);
        ~Client();

        WebSocketString id;
        bool screen;
        bool video;
        bool audio;
    };
    struct LMWS_API User {
        User();
        User(const User& other);
        User& operator=(const User& other);
        ~User();

        WebSocketString id;
        WebSocketString mobile;
        WebSocketString role;
    };

    WebRTCJoin();
    WebRTCJoin(const std::string& eventText);
    virtual ~WebRTCJoin();

    void parseJson(const std::string& eventText);

    unsigned int getClientsCount() const { return static_cast<unsigned int>(clients.size()); }
    // Past the count: an empty record.
    const Client& getClientAt(unsigned int index) const;
    unsigned int getUsersCount() const { return static_cast<unsigned int>(users.size()); }
    const User& getUserAt(unsigned int index) const;

private:
    std::vector<Client> clients;
    std::vector<User> users;
};

// "user join room".
class LMWS_API WebRTCUserJoinRoom {
public:
    WebRTCUserJoinRoom();
    WebRTCUserJoinRoom(const std::string& eventText);
    WebRTCUserJoinRoom(const WebRTCUserJoinRoom& other);
    WebRTCUserJoinRoom& operator=(const WebRTCUserJoinRoom& other);
    ~WebRTCUserJoinRoom();

    void parseJson(const std::string& eventText);

    const char* getId() const { return id.toString(); }
    const char* getMobile() const { return mobile.toString(); }
    const char* getRole() const { return role.toString(); }
    unsigned int getChannelCount() const { return static_cast<unsigned int>(channels.size()); }
    AudioChannelNode::_AudioChannelType getChannelTypeAt(unsigned int index) const;

private:
    void init();

    WebSocketString id;
    WebSocketString mobile;
    WebSocketString role;
    std::vector<int> channels;
};

// "turnservers".
class LMWS_API TurnServers {
public:
    struct Server {
        WebSocketString username;
        WebSocketString credential;
        WebSocketString url;
    };

    TurnServers();
    TurnServers(const std::string& eventText);
    TurnServers(const TurnServers& other);
    TurnServers& operator=(const TurnServers& other);
    ~TurnServers();

    void parseJson(const std::string& eventText);

    unsigned int getTunerServerCount() const { return static_cast<unsigned int>(servers.size()); }
    // "" past the count.
    const char* getUserNameOf(unsigned int index) const;
    const char* getCredentialOf(unsigned int index) const;
    const char* getUrlOf(unsigned int index) const;

private:
    std::vector<Server> servers;
};

// "stunservers".
class LMWS_API STurnServers {
public:
    struct Server {
        WebSocketString url;
        int expiry = 0;
    };

    STurnServers();
    STurnServers(const std::string& eventText);
    STurnServers(const STurnServers& other);
    STurnServers& operator=(const STurnServers& other);
    ~STurnServers();

    void parseJson(const std::string& eventText);

    unsigned int getServerCount() const { return static_cast<unsigned int>(servers.size()); }
    // "" past the count.
    const char* getServerUrlOf(unsigned int index) const;
    // -1 past the count.
    int getExpiry(unsigned int index) const;

private:
    std::vector<Server> servers;
};
