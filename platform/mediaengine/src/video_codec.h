#pragma once
// VP8 through libvpx: a real-time, error-resilient encoder whose key frames
// the engine decides, and a decoder. One thread uses each object.
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <vector>

namespace orvex::engine {

struct EncodedFrame {
    std::vector<uint8_t> data;
    bool key = false;
};

struct VideoEncoderSettings {
    int width = 640;
    int height = 480;
    int fps = 15;
    int bitsPerSecond = 500000;
    int threads = 1;
};

class VideoEncoder {
public:
    VideoEncoder() = default;
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // (Re)creates the encoder when the size, rate or threads changed; a new
    // bit rate alone is applied in place. False when libvpx refused.
    bool configure(const VideoEncoderSettings& settings);
    bool ok() const { return open_; }
    // One I420 picture of the configured size; the frames it gave (none when
    // the rate control dropped the picture) replace `out`.
    bool encode(const uint8_t* i420, bool forceKey, std::vector<EncodedFrame>& out);

private:
    void close();

    vpx_codec_ctx_t codec_{};
    vpx_codec_enc_cfg_t config_{};
    VideoEncoderSettings settings_;
    bool open_ = false;
    int64_t pts_ = 0;
};

class VideoDecoder {
public:
    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    bool ok() const { return open_; }
    // The decoded picture (valid until the next call), or null when the data
    // is not a frame the decoder could use.
    const vpx_image_t* decode(const uint8_t* data, size_t length);

private:
    vpx_codec_ctx_t codec_{};
    bool open_ = false;
};

// Whether the bytes start a VP8 key frame (its 3-byte tag and start code).
bool isVp8KeyFrame(const uint8_t* data, size_t length);

}  // namespace orvex::engine
