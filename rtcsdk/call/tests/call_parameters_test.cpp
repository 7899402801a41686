/*
 * Checks the parameter cells that a call context owns: which keys they claim in the registry, what
 * they answer before anything is set, and what becomes of a stored value when a new one is
 * refused. The first test goes through the registry by key, while the others mostly write straight
 * into a cell through set() and compare the result code and the stored value. The context takes
 * its keys on construction and gives them back on destruction, so each test declares the registry
 * first and lets it outlive the context.
 */
#include "call_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_context.h"

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;

namespace {

// The order matters: the first test builds its request from this list and compares the answer as
// one string, so a new key also needs its default at the matching place in the expected text.
const std::vector<std::string> kKeys = {
    "rtc.audio.mute_me", "rtc.audio.mute_peers", "rtc.audio.mute_peer", "rtc.audio.codec", "rtc.audio.dtx",
    "rtc.audio.frames_per_packet", "rtc.audio.interleaves_per_packet", "rtc.audio.min_playout_delay",
    "rtc.audio.max_playout_delay", "rtc.video.mute_me", "rtc.video.mute_peers", "rtc.video.mute_peer",
    "rtc.video.capture", "rtc.video.enabled", "rtc.video.preview", "rtc.video.bitrate_limit", "rtc.video.profile",
    "rtc.video.codec", "rtc.video.min_playout_delay", "rtc.video.max_playout_delay", "rtc.connection_lost_period",
    "rtc.peer.offline_period", "rtc.channel_mode", "rtc.ulno_port", "rtc.zeb_port", "rtc.lastmile_test",
    "rtc.ulno_list", "rtc.zeb_list", "rtc.ice_list", "rtc.renew_channel_key", "rtc.netob", "rtc.ice_list2",
    "rtc.resend", "rtc.audio_quality_indication", "rtc.transport_quality_indication", "rtc.compatible_mode",
    "rtc.client_type", "rtc.channel_profile", "rtc.encryption.master_key", "rtc.encryption.mode",
};

// A handler that takes everything; used to see which keys are free.
struct Probe : IRtcParameter {
    int setValue(const std::string&, const JsonWrapper&, bool&) override { return 0; }
    int getValue(const std::string&, const char*, JsonWrapper&) override { return 0; }
};

// Bypasses the registry, so the key can stay empty: the cell is already chosen. The argument is
// JSON text, which means a string value carries its own quotes inside the raw literal, and without
// them 4002 would be a number.
int set(IRtcParameter& cell, const char* json) {
    bool handled = true;
    return cell.setValue("", JsonWrapper(json), handled);
}

// Asks for a single key. One that nobody owns yields an empty object rather than an error.
std::string read(ParameterRegistry& registry, const std::string& key) {
    JsonWrapper answer;
    registry.getParameters("[\"" + key + "\"]", answer);
    return answer.toString(false);
}

TEST(CallParameters, FortyKeysWithTheirDefaultsWhileTheContextLives) {
    ASSERT_EQ(kKeys.size(), size_t(CallParameters::kCellCount));
    ParameterRegistry registry(nullptr);
    {
        CallContext call(nullptr, registry);
        Probe other;
        IRtcParameter* probe = &other;
        // Registration fails when a key is already taken, so false proves that a cell holds it.
        // The last loop of the test expects the opposite once the context is gone.
        for (const auto& key : kKeys) EXPECT_FALSE(registry.registerParameterEx(key, probe)) << key;

        JsonWrapper answer;
        std::string request = "[";
        for (const auto& key : kKeys) {
            // These two are covered by the ownership loops and the empty reads after the block,
            // not by the expected defaults.
            if (key == "rtc.netob" || key == "rtc.ice_list2") continue;
            // The request starts as a lone bracket, so a size above 1 means a key is already in it
            // and a comma is due.
            request += (request.size() > 1 ? ",\"" : "\"") + key + "\"";
        }
        registry.getParameters(request + "]", answer);
        // 38 keys are requested and 35 come back: the two mute_peer keys and rtc.renew_channel_key
        // cannot be read, and they drop out without failing the rest of the request.
        EXPECT_EQ(answer.toString(false),
                  R"({"rtc.audio.mute_me":false,"rtc.audio.mute_peers":false,"rtc.audio.codec":"",)"
                  R"("rtc.audio.dtx":2,"rtc.audio.frames_per_packet":-1,"rtc.audio.interleaves_per_packet":-1,)"
                  R"("rtc.audio.min_playout_delay":100,"rtc.audio.max_playout_delay":-1,"rtc.video.mute_me":false,)"
                  R"("rtc.video.mute_peers":false,"rtc.video.capture":true,"rtc.video.enabled":false,)"
                  R"("rtc.video.preview":false,"rtc.video.bitrate_limit":-1,"rtc.video.profile":[30,true],)"
                  R"("rtc.video.codec":"","rtc.video.min_playout_delay":500,"rtc.video.max_playout_delay":-1,)"
                  R"("rtc.connection_lost_period":10000,"rtc.peer.offline_period":10000,"rtc.channel_mode":0,)"
                  R"("rtc.ulno_port":0,"rtc.zeb_port":4001,"rtc.lastmile_test":false,"rtc.ulno_list":[],)"
                  R"("rtc.zeb_list":[],"rtc.ice_list":[],"rtc.resend":true,"rtc.audio_quality_indication":true,)"
                  R"("rtc.transport_quality_indication":false,"rtc.compatible_mode":true,"rtc.client_type":1,)"
                  R"("rtc.channel_profile":0,"rtc.encryption.master_key":"","rtc.encryption.mode":""})");
    }
    for (const auto& key : kKeys) EXPECT_EQ(read(registry, key), "{}") << key;
    Probe after;
    for (const auto& key : kKeys) EXPECT_TRUE(registry.registerParameterEx(key, &after)) << key;
}

TEST(CallParameters, CellsKeepTheirValueOnRefusals) {
    ParameterRegistry registry(nullptr);
    CallContext call(nullptr, registry);
    CallParameters& p = *call.parameters;

    EXPECT_EQ(set(p.zebPort, R"("4002")"), -2);
    EXPECT_EQ(p.zebPort.value(), 4001);
    // A number that is too large is accepted and cut to 16 bits, unlike a value of the wrong type:
    // 70000 - 65536 leaves 4464.
    EXPECT_EQ(set(p.zebPort, "70000"), 0);
    EXPECT_EQ(p.zebPort.value(), 70000 & 0xFFFF);

    EXPECT_EQ(set(p.ulnoList, R"(["127.0.0.1"])"), 0);
    // A number among the strings does not get the whole list refused.
    EXPECT_EQ(set(p.ulnoList, R"(["127.0.0.2", 5])"), 0);
    EXPECT_EQ(p.ulnoList.value().size(), 2u);

    // Outside a call nobody listens to a peer's mute; it cannot be read.
    EXPECT_EQ(set(p.audioMutePeer, R"({"uid":7,"mute":true})"), 0);
    JsonWrapper out;
    EXPECT_EQ(p.audioMutePeer.getValue("rtc.audio.mute_peer", nullptr, out), -4);
    EXPECT_EQ(p.renewChannelKey.getValue("rtc.renew_channel_key", nullptr, out), -4);
    EXPECT_EQ(set(p.renewChannelKey, "5"), -2);

    // In turn: too few elements, no array, a number where the bool belongs, and a string where the
    // number belongs. The default pair of 30 and true has to survive each of them.
    for (const char* bad : {"[30]", "5", "[30,1]", R"(["30",true])"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set(p.videoProfile, bad), -2);
        EXPECT_EQ(p.videoProfile.first(), 30);
        EXPECT_TRUE(p.videoProfile.second());
    }
    // The number 1 does not stand in for true; the cell wants a JSON bool.
    EXPECT_EQ(set(p.audioMuteMe, "1"), -2);
    EXPECT_EQ(set(p.audioMuteMe, "true"), 0);
    EXPECT_TRUE(p.audioMuteMe.value());
}

TEST(CallParameters, EncryptionModeIsCheckedAndKeptInLowerCase) {
    ParameterRegistry registry(nullptr);
    CallContext call(nullptr, registry);
    auto& mode = call.parameters->encryptionMode;
    EXPECT_EQ(set(mode, R"("AES-256-XTS")"), 0);
    EXPECT_EQ(mode.value(), "aes-256-xts");
    EXPECT_EQ(set(mode, R"("aes-128-ecb")"), -2);
    EXPECT_EQ(set(mode, "128"), -2);
    EXPECT_EQ(mode.value(), "aes-256-xts");

    call.callState = kCallInCall;
    // -5 refuses because of the call state, not the value: this mode and the empty one are both
    // accepted further down. An echo test does not lock the mode as a call does.
    EXPECT_EQ(set(mode, R"("aes-128-xts")"), -5);
    EXPECT_EQ(set(mode, R"("")"), -5);
    EXPECT_EQ(mode.value(), "aes-256-xts");
    call.callState = kCallEchoTest;
    EXPECT_EQ(set(mode, R"("Aes-128-Xts")"), 0);
    EXPECT_EQ(mode.value(), "aes-128-xts");
    call.callState = kCallIdle;
    EXPECT_EQ(set(mode, R"("")"), 0);
    EXPECT_EQ(mode.value(), "");

    EXPECT_FALSE(call.isPacketEncryptionEnabled());
    // The mode is empty at this point, so setting the master key is enough to turn packet
    // encryption on.
    EXPECT_EQ(set(call.parameters->encryptionMasterKey, R"("secret")"), 0);
    EXPECT_TRUE(call.isPacketEncryptionEnabled());
}

}  // namespace
