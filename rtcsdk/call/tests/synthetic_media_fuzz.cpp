// Feeds outside bytes to the synthetic media engine's reader as payloads of
// received audio and video records: a record read back packs to the same
// frame and capture time.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "synthetic_media_engine.h"

using namespace orvex::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SyntheticDelivery d;
    audio_packet_t audio;
    audio.payload.assign(data, data + size);
    if (SyntheticMediaEngine::readDelivery(audio, 0, d)) {
        const audio_packet_t again = SyntheticMediaEngine::makeAudioRecord(d.frame, 0, 0, d.captureUs);
        if (!std::equal(again.payload.begin(), again.payload.begin() + SyntheticMediaEngine::kHeaderBytes,
                        audio.payload.begin())) {
            std::abort();
        }
    }
    video_packet_t video;
    video.payload.assign(data, data + size);
    if (size > 0) {
        video.info0 = data[0];
        video.info1 = data[size - 1];
    }
    if (SyntheticMediaEngine::readDelivery(video, 0, d) &&
        (d.index != video.info0 || d.count != video.info1 || size < SyntheticMediaEngine::kHeaderBytes)) {
        std::abort();
    }
    return 0;
}
