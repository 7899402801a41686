#pragma once
// Where the engine's mixed 20 ms periods go: a PulseAudio sink, a raw PCM
// file, or nowhere. Written from the playout thread only.
#include <cstdint>
#include <memory>
#include <string>

namespace orvex::engine {

class PlayoutSink {
public:
    virtual ~PlayoutSink() = default;
    // kFrameSamples of 48 kHz mono.
    virtual void write(const int16_t* samples, int count) = 0;
    // How long from now until the first sample of the next write is heard:
    // what the speaker's echo lags its reference by.
    virtual int64_t latencyUs() { return 0; }
};

// sinkName empty: PULSE_SINK or the server's default. Null when no server
// takes the stream. Called on the thread that writes, whose priority it raises.
std::unique_ptr<PlayoutSink> openPulsePlayout(const std::string& sinkName);
// A raw 48 kHz mono PCM16 file, created or truncated. Null when it cannot be.
std::unique_ptr<PlayoutSink> openFilePlayout(const std::string& path);
std::unique_ptr<PlayoutSink> openNullPlayout();

}  // namespace orvex::engine
