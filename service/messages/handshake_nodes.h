#pragma once
// Records of the connection step: which server serves the lesson, the
// engine.io polling handshake's query and its reply.
#include <string>

#include "lmws_export.h"
#include "websocket_string.h"

// Reply of "/api/load-balancing/fetch-server".
class LMWS_API FetchServerJsonNode {
public:
    FetchServerJsonNode(const std::string& reply);
    ~FetchServerJsonNode();

    int getCode() { return code; }
    const char* getData() { return data.toString(); }

private:
    int code;
    WebSocketString data;
};

// The engine.io open packet of the polling handshake; packets after its
// object are ignored.
class LMWS_API SIdJsonNode {
public:
    SIdJsonNode(const std::string& reply);
    ~SIdJsonNode();

    const char* getSID() { return sid.toString(); }
    int getPingInterval() { return pingInterval; }
    int getPingTimeout() { return pingTimeout; }

private:
    WebSocketString sid;
    int pingInterval;
    int pingTimeout;
};

// Query string of the polling handshake; stays inside the library.
class SocketQueryNode {
public:
    // The query is refused (empty) beyond this length.
    static constexpr size_t kMaxQueryLength = 1023;

    // name arrives percent-encoded byte by byte by the connection step; the
    // other values arrive raw.
    SocketQueryNode(const std::string& name, const std::string& mobile,
                    const std::string& password, const std::string& lessonUID,
                    const std::string& lessonType, const std::string& role, int lastIndex,
                    int lastMessageIndex, int eio, const std::string& transport,
                    const std::string& t);
    ~SocketQueryNode();

    // Values are percent-encoded where they would change the query's meaning;
    // the configured audio channels are joined into "channel".
    std::string toQueryString() const;

private:
    std::string name;
    std::string mobile;
    std::string password;
    std::string lessonUID;
    std::string lessonType;
    std::string role;
    int lastIndex;
    int lastMessageIndex;
    int eio;  // "EIO" in the query; the name EIO is an errno macro here
    std::string transport;
    std::string t;
};
