#include "second_mixer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace sonrex {
namespace {

int64_t LayoutOf(int channels) {
    if (channels == 2) return AV_CH_LAYOUT_STEREO;
    if (channels == 1) return AV_CH_LAYOUT_MONO;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    const int64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(layout.u.mask) : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}

// A resampler with the options by name; null when it cannot be made, and
// *allocated says whether the allocation or the set-up failed.
SwrContext* MakeResampler(const DeviceFormat& in, const OutputFormat& out, bool* allocated) {
    SwrContext* swr = swr_alloc();
    *allocated = swr != nullptr;
    if (!swr) return nullptr;
    av_opt_set_int(swr, "in_channel_layout", LayoutOf(in.channels), 0);
    av_opt_set_int(swr, "in_sample_rate", in.rate, 0);
    av_opt_set_sample_fmt(swr, "in_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    av_opt_set_int(swr, "out_channel_layout", LayoutOf(out.channels), 0);
    av_opt_set_int(swr, "out_sample_rate", out.rate, 0);
    av_opt_set_sample_fmt(swr, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

bool ConvertSecond(SwrContext* swr, const DeviceFormat& in, const OutputFormat& out, const uint8_t* block,
                   std::vector<int16_t>* buffer) {
    // A device already in the output format needs no conversion: the
    // resampler would only copy it, through buffers of its own.
    if (in.rate == out.rate && in.channels == out.channels) {
        std::memcpy(buffer->data(), block, buffer->size() * sizeof(int16_t));
        return true;
    }
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(buffer->data())};
    const uint8_t* inPlanes[1] = {block};
    const int converted = swr_convert(swr, outPlanes, out.rate, inPlanes, in.rate);
    if (converted < 0) {
        std::fill(buffer->begin(), buffer->end(), 0);
        return false;
    }
    return true;
}

}  // namespace

SecondMixer::~SecondMixer() {
    swr_free(&microphoneSwr_);
    swr_free(&soundCardSwr_);
}

int SecondMixer::Init(const DeviceFormat& microphone, const DeviceFormat& soundCard, const OutputFormat& out) {
    microphone_ = microphone;
    soundCard_ = soundCard;
    out_ = out;
    bool allocated = false;
    microphoneSwr_ = MakeResampler(microphone, out, &allocated);
    if (!microphoneSwr_) return allocated ? 254 : 255;
    soundCardSwr_ = MakeResampler(soundCard, out, &allocated);
    if (!soundCardSwr_) return allocated ? 252 : 253;
    mic_.assign(out.bytesPerSecond / 2, 0);
    card_.assign(out.bytesPerSecond / 2, 0);
    return 0;
}

void SecondMixer::Convert(const uint8_t* microphone, const uint8_t* soundCard, bool* microphoneOk, bool* soundCardOk) {
    *microphoneOk = ConvertSecond(microphoneSwr_, microphone_, out_, microphone, &mic_);
    *soundCardOk = ConvertSecond(soundCardSwr_, soundCard_, out_, soundCard, &card_);
}

bool SecondMixer::Mix(const std::atomic<bool>* stop) {
    // The flag is read once a block: a load per sample kept the sum from
    // being vectorised, and a second cut short is not written anyway.
    constexpr size_t kBlock = 1024;
    int16_t* card = card_.data();
    const int16_t* mic = mic_.data();
    for (size_t begin = 0; begin < card_.size(); begin += kBlock) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        const size_t end = std::min(card_.size(), begin + kBlock);
        for (size_t i = begin; i < end; ++i)
            card[i] = static_cast<int16_t>((static_cast<int32_t>(card[i]) + static_cast<int32_t>(mic[i])) / 2);
    }
    return true;
}

void SecondMixer::Clear() {
    std::fill(mic_.begin(), mic_.end(), 0);
    std::fill(card_.begin(), card_.end(), 0);
}

}  // namespace sonrex
