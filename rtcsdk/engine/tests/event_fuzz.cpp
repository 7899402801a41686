// Feeds outside bytes to the event dispatcher as the delivery thread reads
// them: the first two bytes pick the event id, the rest is the event buffer,
// offered to an extended and to a plain handler.
#include <cstdint>
#include <string>

#include "event_delivery.h"

namespace {

using namespace orvex::rtc;

constexpr int kIds[] = {
    100,   101,   102,   1002,  1005,  1006,  1007,  1101,  1102,  1104,  1105,  1106,  1107,
    13001, 13006, 13007, 13008, 13010, 13013, 13014, 13015, 13016, 13017, 14000, 14001, 14002,
    14003, 14004, 14005, 14007, 14008, 14009, 14010, 14011, 14012, 9999,
};

// Reads what it is given, so a bad pointer or length shows.
class Reader : public IRtcEngineEventHandlerEx {
public:
    void onError(int, const char* msg) override { touch(msg); }
    void onWarning(int, const char* msg) override { touch(msg); }
    void onApiCallExecuted(const char* api, int) override { touch(api); }
    void onJoinChannelSuccess(const char* channel, unsigned int, int) override { touch(channel); }
    void onMediaEngineMessage(const char* text, int, int) override { touch(text); }
    void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count, int) override {
        for (unsigned int i = 0; i < count; ++i) sum += speakers[i].uid + speakers[i].volume;
    }
    void onStreamMessage(unsigned int, unsigned short, const char* data, unsigned int length) override {
        for (unsigned int i = 0; i < length; ++i) sum += static_cast<unsigned char>(data[i]);
    }
    void onRawMessage(const char* data, int length) override {
        for (int i = 0; i < length; ++i) sum += static_cast<unsigned char>(data[i]);
    }
    void touch(const char* text) {
        for (; text && *text; ++text) sum += static_cast<unsigned char>(*text);
    }
    unsigned int sum = 0;
};

class PlainReader : public IRtcEngineEventHandler {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int id = kIds[(data[0] | (data[1] << 8)) % (sizeof(kIds) / sizeof(kIds[0]))];
    const std::string buffer(reinterpret_cast<const char*>(data + 2), size - 2);
    Reader ex;
    PlainReader plain;
    dispatchRtcEvent(&ex, true, id, &buffer);
    dispatchRtcEvent(&plain, false, id, &buffer);
    dispatchRtcEvent(&ex, true, id, nullptr);
    return 0;
}
