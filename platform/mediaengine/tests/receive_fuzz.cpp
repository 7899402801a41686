// Peers' audio packets as the engine takes them: each record of the input is
// [u8 length][u8 sequence step][u8 pulls][payload]; a payload the validation
// accepts goes into the jitter buffer, then that many 20 ms periods are
// pulled and decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio_codec.h"
#include "receive_stream.h"

using namespace orvex::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReceiveStream stream;
    if (!stream.ok()) std::abort();
    stream.setDelays(0, 200);
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    int64_t nowMs = 1000;
    int16_t frame[kFrameSamples];
    size_t pos = 0;
    while (size - pos >= 3) {
        const size_t length = data[pos];
        const int step = static_cast<int8_t>(data[pos + 1]);
        const int pulls = data[pos + 2] % 8;
        pos += 3;
        if (length > size - pos) break;
        const int samples = opusPacketSamples(data + pos, static_cast<int>(length));
        if (samples > 0) {
            seq = static_cast<uint16_t>(seq + step);
            stream.push(seq, timestamp, data + pos, static_cast<int>(length), samples, nowMs);
        } else {
            stream.countDropped();
        }
        pos += length;
        for (int i = 0; i < pulls; ++i) {
            int64_t micros = 0;
            stream.pull(frame, micros);
            nowMs += 20;
            timestamp += kFrameSamples;
        }
    }
    const orvex::media::JitterRecord record = stream.takeRecord(nowMs);
    if ((record.jitter & 0x10000u) == 0) std::abort();
    return 0;
}
