/*
 * Wraps libvpx for one VP8 stream in each direction. A successful configure must come before
 * encode, which takes the plane sizes from the stored settings and returns frames as owned byte
 * buffers. The decoder opens at construction and hands back pictures that libvpx owns. The key
 * frame test needs neither object, only the raw bytes.
 */
#include "video_codec.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <algorithm>

namespace orvex::engine {
namespace {

// Key frames may take this share of a frame's budget, so that one still fits
// the 64 fragments a frame may have at the usual rates.
constexpr unsigned kMaxIntraPercent = 600;
constexpr int kCpuUsed = 8;  // the fastest real-time setting

}  // namespace

VideoEncoder::~VideoEncoder() { close(); }

void VideoEncoder::close() {
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
}

bool VideoEncoder::configure(const VideoEncoderSettings& s) {
    const bool sameShape = open_ && s.width == settings_.width && s.height == settings_.height && s.fps == settings_.fps &&
                           s.threads == settings_.threads;
    if (sameShape) {
        if (s.bitsPerSecond == settings_.bitsPerSecond) return true;
        // libvpx takes kilobits per second: 500000 becomes 500, and the floor of 1 keeps a rate
        // under 1000 from turning into 0.
        config_.rc_target_bitrate = static_cast<unsigned>(std::max(1, s.bitsPerSecond / 1000));
        if (vpx_codec_enc_config_set(&codec_, &config_) != VPX_CODEC_OK) return false;
        // Stored only once libvpx has accepted the rate, so a later call with a refused rate tries
        // again.
        settings_ = s;
        return true;
    }
    // open_ stays false until the init below succeeds, so after a failure the same settings are
    // tried again in full, not taken as unchanged.
    close();
    settings_ = s;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config_, 0) != VPX_CODEC_OK) return false;
    config_.g_w = static_cast<unsigned>(s.width);
    config_.g_h = static_cast<unsigned>(s.height);
    config_.g_timebase.num = 1;
    // One tick lasts one frame, which is why encode raises pts_ by one and gives each picture a
    // duration of 1.
    config_.g_timebase.den = s.fps;
    config_.g_threads = static_cast<unsigned>(s.threads);
    config_.g_lag_in_frames = 0;
    config_.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    config_.rc_end_usage = VPX_CBR;
    config_.rc_target_bitrate = static_cast<unsigned>(std::max(1, s.bitsPerSecond / 1000));
    config_.rc_dropframe_thresh = 0;
    config_.kf_mode = VPX_KF_DISABLED;  // the engine asks for key frames itself
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &config_, 0) != VPX_CODEC_OK) return false;
    open_ = true;
    vpx_codec_control(&codec_, VP8E_SET_CPUUSED, kCpuUsed);
    vpx_codec_control(&codec_, VP8E_SET_MAX_INTRA_BITRATE_PCT, kMaxIntraPercent);
    vpx_codec_control(&codec_, VP8E_SET_STATIC_THRESHOLD, 1);
    pts_ = 0;
    return true;
}

bool VideoEncoder::encode(const uint8_t* i420, bool forceKey, std::vector<EncodedFrame>& out) {
    out.clear();
    if (!open_) return false;
    vpx_image_t image;
    // Wraps the caller's buffer without a copy; alignment 1 means rows without padding, 640 bytes
    // for Y and 320 for U and V at the default width.
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(settings_.width),
                 static_cast<unsigned>(settings_.height), 1, const_cast<uint8_t*>(i420));
    const vpx_enc_frame_flags_t flags = forceKey ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&codec_, &image, pts_++, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return false;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iter)) {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        const auto* bytes = static_cast<const uint8_t*>(packet->data.frame.buf);
        // The packet's memory belongs to libvpx and lasts only until a later codec call, hence the
        // copy.
        out.push_back({std::vector<uint8_t>(bytes, bytes + packet->data.frame.sz),
                       (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
    }
    return true;
}

VideoDecoder::VideoDecoder() {
    vpx_codec_dec_cfg_t config{};
    config.threads = 1;
    open_ = vpx_codec_dec_init(&codec_, vpx_codec_vp8_dx(), &config, 0) == VPX_CODEC_OK;
}

VideoDecoder::~VideoDecoder() {
    if (open_) vpx_codec_destroy(&codec_);
}

const vpx_image_t* VideoDecoder::decode(const uint8_t* data, size_t length) {
    if (!open_ || data == nullptr || length == 0 || length > UINT32_MAX) return nullptr;
    if (vpx_codec_decode(&codec_, data, static_cast<unsigned>(length), nullptr, 0) != VPX_CODEC_OK) return nullptr;
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* image = vpx_codec_get_frame(&codec_, &iter);
    if (image == nullptr || image->fmt != VPX_IMG_FMT_I420) return nullptr;
    return image;
}

// The length test must stay first, as it keeps the indexes in range. Ten bytes cover the tag, the
// start code and the four bytes of width and height.
bool isVp8KeyFrame(const uint8_t* data, size_t length) {
    // Bit 0 of the tag clear marks a key frame, which carries the start code 9d 01 2a next.
    return length >= 10 && (data[0] & 1) == 0 && data[3] == 0x9d && data[4] == 0x01 && data[5] == 0x2a;
}

}  // namespace orvex::engine
