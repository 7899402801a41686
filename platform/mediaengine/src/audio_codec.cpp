/*
 * Turns mono PCM16 into Opus packets and back, and supplies a sine test tone and a peak meter. The
 * encoder and decoder each own one Opus state; if creating it fails, the pointer stays null and
 * later calls return OPUS_INVALID_STATE.
 */
#include "audio_codec.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvex::engine {

void ToneGenerator::fill(int16_t* out, int samples, double amplitude) {
    constexpr double kTwoPi = 6.283185307179586;
    const double step = kTwoPi * hz_ / kSampleRate;
    for (int i = 0; i < samples; ++i) {
        out[i] = hz_ > 0 ? static_cast<int16_t>(std::lround(amplitude * std::sin(phase_))) : 0;
        phase_ += step;
        // The phase carries over between calls, so consecutive blocks join without a click;
        // wrapping keeps it small and precise.
        if (phase_ >= kTwoPi) phase_ -= kTwoPi;
    }
}

int peakLevel(const int16_t* samples, int count) {
    int peak = 0;
    for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    // A sample of -32768 gives a peak of 32768, one above the divisor, so the result is capped at
    // kFullVolume.
    return std::min(kFullVolume, peak * kFullVolume / 32767);
}

AudioEncoder::AudioEncoder() {
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) {
        encoder_ = nullptr;
        return;
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(kOpusBitrate));
}

AudioEncoder::~AudioEncoder() {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

void AudioEncoder::setDtx(bool on) {
    if (encoder_ != nullptr) opus_encoder_ctl(encoder_, OPUS_SET_DTX(on ? 1 : 0));
}

// Returns the packet's size in bytes or a negative Opus error; samples must be a frame length Opus
// accepts, such as 10 or 20 ms.
int AudioEncoder::encode(const int16_t* pcm, int samples, uint8_t* out, int capacity) {
    if (encoder_ == nullptr) return OPUS_INVALID_STATE;
    return opus_encode(encoder_, pcm, samples, out, capacity);
}

int opusPacketSamples(const uint8_t* data, int length) {
    if (data == nullptr || length <= 0) return -1;
    // Parsing checks the frame lengths against the packet, not just the TOC byte.
    const unsigned char* frames[48];
    // An Opus packet holds at most 48 frames: 120 ms of 2.5 ms each.
    opus_int16 sizes[48];
    if (opus_packet_parse(data, length, nullptr, frames, sizes, nullptr) <= 0) return -1;
    const int samples = opus_packet_get_nb_samples(data, length, kSampleRate);
    if (samples <= 0 || samples > kMaxPacketSamples) return -1;
    return samples;
}

AudioDecoder::AudioDecoder() {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(kSampleRate, 1, &error);
    if (error != OPUS_OK) decoder_ = nullptr;
}

AudioDecoder::~AudioDecoder() {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

int AudioDecoder::decode(const uint8_t* data, int length, int16_t* out, int maxSamples) {
    if (decoder_ == nullptr) return OPUS_INVALID_STATE;
    // Null data asks Opus to conceal a lost packet, and maxSamples must then equal the missing
    // duration.
    return opus_decode(decoder_, data, data != nullptr ? length : 0, out, maxSamples, 0);
}

}  // namespace orvex::engine
