// Records built and read byte by byte, as the classroom lays them out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tandema_test_support.h"
#include "test_support.h"

using namespace tandematest;

namespace {

// Builds ICE server and peer signal records as plain bytes at fixed offsets and passes them to the
// library as its structs, so a moved field or changed padding fails here. What the library
// understood is read from its debug state, and the records it sends itself are read back by
// offset. Integers are little-endian, lowest byte first, whatever the host's order. A second test
// loads the shared library and looks up its exported names.
void putInt(std::vector<unsigned char>& bytes, size_t offset, int32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i));
}

// Each byte is widened to unsigned before the shift, so a set top bit causes no signed overflow:
// four 0xff bytes give -1.
int32_t getInt(const unsigned char* bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// Writes no closing zero. Callers rely on a zero-filled buffer and must keep the text inside it.
void putText(std::vector<unsigned char>& bytes, size_t offset, const std::string& text) {
    std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// Stops at the first zero or at the field's width, so a field without a zero is not read past its
// end.
std::string getText(const unsigned char* bytes, size_t offset, size_t width) {
    const char* p = reinterpret_cast<const char*>(bytes + offset);
    return std::string(p, strnlen(p, width));
}

TEST(PeerRecords, FieldsSitAtTheirOffsets) {
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);

    // Two ICE server entries of 116 bytes each, built by hand.
    std::vector<unsigned char> servers(2 * 116, 0);
    // An entry has its kind at 0, user name at 4, credential at 20 and address at 52; the second
    // entry starts at 116.
    putInt(servers, 0, 1);
    putText(servers, 52, "stun:127.0.0.8:3478");
    putInt(servers, 116, 2);
    putText(servers, 116 + 4, "user-name-15byte");  // 16 bytes: no zero inside the field
    putText(servers, 116 + 52, "turn:127.0.0.9:3478");
    // The first entry is fine, yet one bad entry refuses the whole list.
    EXPECT_EQ(InitTurnSerUrl(reinterpret_cast<const TandemaIceServer*>(servers.data()), 2), -1);
    // All 16 bytes are cleared, as "user" would otherwise be followed by the rest of the longer
    // name.
    std::memset(servers.data() + 116 + 4, 0, 16);
    putText(servers, 116 + 4, "user");
    putText(servers, 116 + 20, "credential");
    ASSERT_EQ(InitTurnSerUrl(reinterpret_cast<const TandemaIceServer*>(servers.data()), 2), 0);
    Json state = debugState();
    const cJSON* list = cJSON_GetObjectItem(state.get(), "ice_servers");
    ASSERT_EQ(cJSON_GetArraySize(list), 2);
    EXPECT_EQ(textAt(cJSON_GetArrayItem(list, 0), "url"), "stun:127.0.0.8:3478");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "kind")->valueint, 2);
    // The closing quote makes the search match the value given above as it would end in JSON.
    EXPECT_EQ(std::string(tandema_debug_state()).find("credential\""), std::string::npos)
        << "credentials stay out of the state";

    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(4, nullptr, nullptr, 2), 0);

    // A peer signal record of 5156 bytes: a remote candidate.
    std::vector<unsigned char> record(5156, 0);
    // Peer id at 0, m-line index at 8, type at 12, mid at 28 and text at 36; 36 + 5120 gives the
    // 5156 bytes.
    putInt(record, 0, 4);
    putInt(record, 4, -1);
    putInt(record, 8, 1);
    putText(record, 12, "candidate");
    putText(record, 28, "video");
    putText(record, 36, "candidate:9 1 udp 5 127.0.0.3 4000 typ host");
    ASSERT_EQ(AddIceCandidate(reinterpret_cast<const TandemaPeerSignal*>(record.data())), 0);
    state = debugState();
    const cJSON* remote = cJSON_GetArrayItem(cJSON_GetObjectItem(findPeer(state.get(), 4), "remote_candidates"), 0);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(textAt(remote, "mid"), "video");
    EXPECT_EQ(cJSON_GetObjectItem(remote, "mline_index")->valueint, 1);
    EXPECT_EQ(textAt(remote, "candidate"), "candidate:9 1 udp 5 127.0.0.3 4000 typ host");

    // The library's own records, read back by offset.
    ASSERT_EQ(CreateOffer(4), 0);
    // Two events come from the setup, so the offer is at index 2 and the candidate examined at
    // index 4. It must be an assertion, since fewer events would put these indexes out of range.
    ASSERT_TRUE(log.waitForCount(5));
    std::vector<Event> events = log.events();
    const auto* offer = reinterpret_cast<const unsigned char*>(&events[2].record);
    EXPECT_EQ(getInt(offer, 0), 4);
    EXPECT_EQ(getText(offer, 12, 16), "offer");
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(getText(offer, 36, 5120).rfind("v=0\r\n", 0), 0u);
    const auto* relay = reinterpret_cast<const unsigned char*>(&events[4].record);
    EXPECT_EQ(getText(relay, 12, 16), "candidate");
    EXPECT_EQ(getText(relay, 28, 8), "audio");
    EXPECT_EQ(getInt(relay, 8), 0);
    EXPECT_NE(getText(relay, 36, 5120).find(" 127.0.0.9 "), std::string::npos);
}

TEST(PeerRecords, LibraryExportsEveryFunction) {
    void* handle = dlopen((testsupport::programFolder() + "libtandema.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // The lookup is by plain name, so each function has to keep C linkage as well as be exported.
    for (const char* name :
         {"InitModule", "InitWebrtcModule", "UnWebrtcModule", "InitTurnSerUrl", "InitPeerConnection",
          "UnInitPeerConnection", "CreateOffer", "SetRemoteSdp", "AddIceCandidate", "MuteLocalVideo",
          "MuteLocalAudio", "MuteRemoteVideo", "GetRecordDeviceList", "GetVideoDeviceList", "GetFFRecordDeviceList",
          "GetActiveRecordDevice", "GetActiveVideoDevice", "SetRecordDevice", "SetVideoDevice",
          "StartVideoCaptureTest", "StopVideoCaptureTest", "StartRecordTest", "StopRecordTest",
          "tandema_debug_state"}) {
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    }
    // Nothing of the inside leaks out.
    EXPECT_EQ(dlsym(handle, "_ZN7tandema14parseDeviceFileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
              nullptr);
    dlclose(handle);
}

}  // namespace
