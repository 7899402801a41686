/*
 * Wraps one LAME encoder and appends its output to vectors owned by the caller. Open configures
 * the handle, Encode and FlushFrames then alternate while the recording runs, and Flush drains the
 * remainder. Encoding and flushing both grow the vector to a worst-case size, let LAME write after
 * the old end and trim to the bytes produced. The free functions build one file chunk from that:
 * encode a second, then pad it.
 */
#include "mp3_stream.h"

#include <lame/lame.h>

#include "output_format.h"

namespace sonrex {

Mp3Stream::~Mp3Stream() { Close(); }

int Mp3Stream::EncodedRate(int rate) { return rate == 32000 ? 16000 : rate; }

bool Mp3Stream::Open(int rate, int resampleRate, int mode) {
    Close();
    lame_ = lame_init();
    if (!lame_) return false;
    channels_ = mode == kMp3ModeMono ? 1 : 2;
    lame_set_num_channels(lame_, channels_);
    lame_set_in_samplerate(lame_, rate);
    lame_set_out_samplerate(lame_, EncodedRate(resampleRate));
    lame_set_mode(lame_, mode == kMp3ModeMono ? MONO : JOINT_STEREO);
    lame_set_VBR(lame_, vbr_off);
    lame_set_brate(lame_, kMp3BitRateKbps);
    lame_set_error_protection(lame_, 0);
    lame_set_copyright(lame_, 1);
    lame_set_original(lame_, 1);
    lame_set_extension(lame_, 1);
    lame_set_disable_reservoir(lame_, 1);
    lame_set_strict_ISO(lame_, 0);
    lame_set_bWriteVbrTag(lame_, 0);
    lame_set_emphasis(lame_, 0);
    // LAME may settle on values other than those requested, so the effective rate and bit rate are
    // read back and a mismatch counts as refusal.
    if (lame_init_params(lame_) < 0 || lame_get_out_samplerate(lame_) != EncodedRate(resampleRate) ||
        lame_get_brate(lame_) != kMp3BitRateKbps) {
        Close();
        return false;
    }
    return true;
}

bool Mp3Stream::Encode(const int16_t* samples, size_t count, std::vector<uint8_t>* out) {
    if (!lame_) return false;
    const int frames = static_cast<int>(count / channels_);
    const size_t old = out->size();
    // LAME's worst case is 1.25 bytes per frame plus 7200: 32000 interleaved stereo samples are
    // 16000 frames, which reserves 27200 bytes.
    out->resize(old + frames * 5 / 4 + 7200);
    int written = channels_ == 1 ? lame_encode_buffer(lame_, samples, samples, frames, out->data() + old,
                                                       static_cast<int>(out->size() - old))
                                 : lame_encode_buffer_interleaved(lame_, const_cast<int16_t*>(samples), frames,
                                                                  out->data() + old, static_cast<int>(out->size() - old));
    // A negative result is an error code; the vector then shrinks back to its earlier contents.
    out->resize(old + (written > 0 ? written : 0));
    return written >= 0;
}

namespace {

// Appends one of LAME's flushes; 7200 bytes hold any of them.
bool AppendFlush(lame_global_struct* lame, decltype(&lame_encode_flush) flush, std::vector<uint8_t>* out) {
    if (!lame) return false;
    const size_t old = out->size();
    out->resize(old + 7200);
    const int written = flush(lame, out->data() + old, 7200);
    out->resize(old + (written > 0 ? written : 0));
    return written >= 0;
}

}  // namespace

bool Mp3Stream::FlushFrames(std::vector<uint8_t>* out) { return AppendFlush(lame_, lame_encode_flush_nogap, out); }

bool Mp3Stream::Flush(std::vector<uint8_t>* out) { return AppendFlush(lame_, lame_encode_flush, out); }

void Mp3Stream::Close() {
    if (lame_) lame_close(lame_);
    lame_ = nullptr;
}

bool EncodeSecond(Mp3Stream* stream, const int16_t* samples, size_t count, std::vector<uint8_t>* chunk) {
    chunk->clear();
    return stream->Encode(samples, count, chunk) && stream->FlushFrames(chunk);
}

void PadChunk(std::vector<uint8_t>* chunk) {
    // A second at 16 kbit/s is about 2000 bytes, so roughly half the chunk is padding; a longer
    // chunk is never cut.
    if (chunk->size() < static_cast<size_t>(kChunkBytes)) chunk->resize(kChunkBytes, 0);
}

}  // namespace sonrex
