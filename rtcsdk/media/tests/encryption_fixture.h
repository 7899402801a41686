#pragma once
// A call whose engine has its crypto module, for building PacketEncryption
// objects under a chosen master key and mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "call_fixture.h"
#include "engine_commands.h"
#include "packet_encryption.h"

class EncryptionCall {
public:
    EncryptionCall() {
        orvex::rtc::protocol::CmdStartService start;
        start.dataDirectory = ::testing::TempDir() + "/media_encryption";
        f.context->startService(start);
        f.call->channelName = "lesson";
    }
    // Key material "app" + "lesson" + masterKey.
    std::unique_ptr<orvex::rtc::PacketEncryption> make(const std::string& masterKey, const std::string& mode = "") {
        f.set("{\"rtc.encryption.master_key\":\"" + masterKey + "\",\"rtc.encryption.mode\":\"" + mode + "\"}");
        return std::make_unique<orvex::rtc::PacketEncryption>(*f.call);
    }

    CallFixture f;
};

inline orvex::rtc::audio_packet_t sentAudio(uint32_t seq, size_t size, uint64_t ts) {
    orvex::rtc::audio_packet_t p;
    p.seq = seq;
    p.ts = ts;
    p.sourceFlag = 1;
    for (size_t i = 0; i < size; ++i) p.payload.push_back(uint8_t(i * 7 + seq));
    p.length = uint32_t(size);
    return p;
}

inline orvex::rtc::video_packet_t sentVideo(uint32_t seq, size_t size, uint64_t ts) {
    orvex::rtc::video_packet_t p;
    p.seq = seq;
    p.ts = ts;
    for (size_t i = 0; i < size; ++i) p.payload.push_back(uint8_t(i * 3 + seq));
    p.length = uint32_t(size);
    return p;
}

// The same packet as it arrives from user `uid`.
template <class Packet>
Packet arrived(Packet p, uint32_t uid, uint64_t receiveTime) {
    p.uid = uid;
    p.receiveTime = receiveTime;
    return p;
}
