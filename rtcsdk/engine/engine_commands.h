/*
 * Gives each engine command a packet type whose constructor fixes its service and uri, so a
 * receiver can pick the type from the uri and then unmarshall into it. The sender fills the public
 * fields and marshalls them. Types with no fields declare no marshall pair and use the one of
 * packet; the others override both, and the two must stay mirror images.
 */
#pragma once
// The commands an application thread sends to the engine's worker thread:
// service 0, one uri per kind, fields little-endian in the order below.
// Uris 7 and 8 are not used.
#include <cstdint>
#include <string>

#include "network_info.h"
#include "packet.h"
#include "rtc_engine_context.h"

namespace orvex::rtc::protocol {

constexpr uint16_t kCommandService = 0;

// The values travel with each command, so they are written out rather than counted: without the
// explicit 9, kUriEchoTest would follow 6 as 7. A new command needs an unused number.
enum CommandUri : uint16_t {
    kUriStartService = 1,
    kUriStopService = 2,
    kUriJoinChannel = 3,
    kUriLeaveChannel = 4,
    kUriSetParameters = 5,
    kUriGetParameters = 6,
    kUriEchoTest = 9,
    kUriCallRate = 10,
    kUriSetProfile = 11,
    kUriGetProfile = 12,
    kUriNetworkInfo = 13,
    kUriSetVideoCanvas = 14,
    kUriStreamMessage = 15,
    kUriReportMessage = 16,
    kUriWebAgentVideoStats = 17,
};

struct CmdStartService : commons::packet {
    CmdStartService() : packet(kCommandService, kUriStartService) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string configDirectory;
    std::string dataDirectory;
    std::string pluginDirectory;
};

// The uri alone is the message, so nothing is added to what packet writes.
struct CmdStopService : commons::packet {
    CmdStopService() : packet(kCommandService, kUriStopService) {}
};

struct CmdJoinChannel : commons::packet {
    CmdJoinChannel() : packet(kCommandService, kUriJoinChannel) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    // Carrying the caller's time keeps the wait before the worker handles the command inside any
    // elapsed time measured from it.
    uint64_t startTimeMs = 0;  // SDK clock at the API call
    std::string channelKey;
    std::string channelName;
    std::string info;
    uint32_t uid = 0;
};

struct CmdLeaveChannel : commons::packet {
    CmdLeaveChannel() : packet(kCommandService, kUriLeaveChannel) {}
};

struct CmdSetParameters : commons::packet {
    CmdSetParameters() : packet(kCommandService, kUriSetParameters) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string parameters;  // a JSON text
};

struct CmdGetParameters : commons::packet {
    CmdGetParameters() : packet(kCommandService, kUriGetParameters) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string request;  // a JSON text
};

// One uri serves both start and stop; the default means stop, so a sender that starts a test has
// to set the field.
struct CmdEchoTest : commons::packet {
    CmdEchoTest() : packet(kCommandService, kUriEchoTest) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint8_t start = 0;  // 1 start, 0 stop
};

struct CmdCallRate : commons::packet {
    CmdCallRate() : packet(kCommandService, kUriCallRate) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string callId;
    // Signed in memory but sent as uint32_t and cast back, which keeps the negative value intact.
    int32_t rating = 0;  // -1 from complain
    std::string description;
};

struct CmdSetProfile : commons::packet {
    CmdSetProfile() : packet(kCommandService, kUriSetProfile) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string profile;  // a JSON text
    // A whole byte on the wire, sent and read back without being reduced to 0 or 1.
    uint8_t merge = 0;
};

struct CmdGetProfile : commons::packet {
    CmdGetProfile() : packet(kCommandService, kUriGetProfile) {}
};

// Carries the network record; its wire order differs from the record's
// member order (the gateways come right after their addresses).
struct CmdNetworkInfo : commons::packet {
    CmdNetworkInfo() : packet(kCommandService, kUriNetworkInfo) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    // Packed member by member, so a member added to the record reaches the worker only after both
    // functions are extended.
    commons::network::network_info_t info;
};

struct CmdSetVideoCanvas : commons::packet {
    CmdSetVideoCanvas() : packet(kCommandService, kUriSetVideoCanvas) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t uid = 0;
    uint32_t view = 0;  // the window handle; it must fit 32 bits
    uint32_t renderMode = 0;
};

struct CmdStreamMessage : commons::packet {
    CmdStreamMessage() : packet(kCommandService, kUriStreamMessage) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    // 16 bits both here and on the wire; seq beside it takes 32.
    uint16_t streamId = 0;
    uint32_t seq = 0;
    std::string data;
};

struct CmdReportMessage : commons::packet {
    CmdReportMessage() : packet(kCommandService, kUriReportMessage) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string data;
    uint32_t type = 0;
};

struct CmdWebAgentVideoStats : commons::packet {
    CmdWebAgentVideoStats() : packet(kCommandService, kUriWebAgentVideoStats) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    // The five members uid and value1 to value4 are sent in that order.
    WebAgentVideoStats stats;
};

}  // namespace orvex::rtc::protocol
