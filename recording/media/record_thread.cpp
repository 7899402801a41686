// The record thread: takes scaled pictures and samples out of their queues,
// encodes them and interleaves the packets by timestamp into the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/mathematics.h>
}

#include "interview_record.h"
#include "recorder_log.h"
#include "stream_clock.h"

namespace vidrex {

void RecordingState::postWork() {
    {
        std::lock_guard<std::mutex> lock(m_workLock);
        ++m_workPosted;
    }
    m_work.notify_one();
}

uint64_t RecordingState::workPosted() {
    std::lock_guard<std::mutex> lock(m_workLock);
    return m_workPosted;
}

void RecordingState::waitWork(uint64_t seen, std::chrono::milliseconds recheck) {
    std::unique_lock<std::mutex> lock(m_workLock);
    m_work.wait_for(lock, recheck, [&] { return m_workPosted != seen; });
}

int CompareClocks(int64_t video, AVRational videoBase, int64_t audio, AVRational audioBase) {
    if (video == kStreamFinished || audio == kStreamFinished) {
        return (video == kStreamFinished) - (audio == kStreamFinished);
    }
    return av_compare_ts(video, videoBase, audio, audioBase);
}

int64_t CaptureClock::sinceOrigin(int64_t stamp, int64_t wallClockNow, int64_t monotonicNow) {
    if (!chosen_) {
        chosen_ = true;
        switch (kind_) {
            case StampClock::kWallClock:
                shift_ = -origin_.wallClock;
                break;
            case StampClock::kOwnCount:
                shift_ = -stamp;
                break;
            case StampClock::kUnknown:
                shift_ = std::llabs(stamp - wallClockNow) <= std::llabs(stamp - monotonicNow) ? -origin_.wallClock
                                                                                            : -origin_.monotonic;
                break;
        }
    }
    return stamp + shift_;
}

int64_t PictureSlot(int64_t sinceOrigin, int framesPerSecond) {
    constexpr int64_t kMicroseconds = 1'000'000;
    const int64_t scaled = sinceOrigin * framesPerSecond + kMicroseconds / 2;
    // Rounds down below zero too: a picture from before the start stays before it.
    return scaled >= 0 ? scaled / kMicroseconds : -((-scaled + kMicroseconds - 1) / kMicroseconds);
}

SamplePlacement SamplePlacer::place(int64_t captured, int64_t samples) {
    SamplePlacement placement;
    const int64_t late = captured - next_;
    if (!started_) {
        if (late > 0) placement.silence = late;
        if (late < 0) placement.skip = std::min(-late, samples);
    } else {
        // Single capture times are late by their reads' delays; the least
        // of a window's is not, and it still follows a device whose clock
        // runs apart from the system's and sound the device lost or repeated.
        if (windowFrames_ == 0) {
            windowStart_ = captured;
            windowLeast_ = late;
        }
        windowLeast_ = std::min(windowLeast_, late);
        ++windowFrames_;
        if (captured - windowStart_ >= window_) {
            if (windowLeast_ > tolerance_) placement.silence = windowLeast_;
            if (windowLeast_ < -tolerance_) placement.skip = std::min(-windowLeast_, samples);
            windowFrames_ = 0;
        }
    }
    next_ += placement.silence + samples - placement.skip;
    started_ = next_ > 0;
    return placement;
}

namespace {

// Hands what the encoder has ready to the muxer, its timestamps rescaled from
// the encoder's time base to the stream's.
void WritePackets(AVFormatContext* output, AVCodecContext* encoder, const AVStream* stream, AVPacket* packet,
                  const char* kind) {
    while (avcodec_receive_packet(encoder, packet) >= 0) {
        if (packet->duration <= 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO) packet->duration = 1;
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int ret = av_interleaved_write_frame(output, packet);
        if (ret < 0) LogDebug(kModule, "RecordThreadProc [%s] av_interleaved_write_frame ret = %d \n", kind, ret);
        av_packet_unref(packet);
    }
}

}  // namespace

void CInterviewRecord::RecordThreadProc(const std::shared_ptr<RecordingState>& state) {
    RecordingState& s = *state;
    AVCodecContext* videoEncoder = s.m_videoEncoder;
    AVCodecContext* audioEncoder = s.m_audioEncoder;
    const AVStream* videoStream = s.m_output->streams[s.m_videoStreamIndex];
    const AVStream* audioStream = s.m_output->streams[s.m_audioStreamIndex];
    const int audioFrameSize = audioEncoder->frame_size;
    const int samplesPerStep = audioFrameSize > 0 ? audioFrameSize : kDefaultAudioFrameSamples;

    // The sound FIFO holds the sound's time line from the origin without a
    // hole (the capture thread puts silence where sound is missing): the
    // samples taken so far are the next frame's position.
    int64_t audioPosition = 0;

    // The last picture taken, kept to be given again at the stop.
    AVFrame* picture = nullptr;
    AVPacket* packet = av_packet_alloc();

    auto audioQueued = [&s]() -> int {
        std::lock_guard<std::mutex> lock(s.m_audioLock);
        return s.m_audioFifo ? av_audio_fifo_size(s.m_audioFifo) : -1;
    };
    // Queued pictures, and the slot of the first of them.
    auto videoQueued = [&s](int64_t* slot) -> int {
        std::lock_guard<std::mutex> lock(s.m_videoLock);
        *slot = s.m_pictures.empty() ? 0 : s.m_pictures.front()->pts;
        return static_cast<int>(s.m_pictures.size());
    };

    int64_t lastSlot = -1;  // of the last picture sent to the encoder
    while (!s.m_termianl) {
        const uint64_t posted = s.workPosted();
        const bool stopping = s.m_recordStopping;
        const int audioSamples = audioQueued();
        int64_t slot = 0;
        const int videoPictures = videoQueued(&slot);
        if (audioSamples >= 0) {
            LogDebug(kModule, "RecordThreadProc now buf audio size = %d && video size = %d thread sta = %d \n",
                     audioSamples, videoPictures * kScaledPictureBytes, stopping ? 1 : 0);
        }
        const bool videoReady = videoPictures > 0;
        const bool audioReady = audioSamples >= samplesPerStep;
        // Stopping drains both queues down to less than one frame each.
        if (stopping && !videoReady && !audioReady) break;
        if (!videoReady && !audioReady) {
            s.waitWork(posted, kRecordRecheck);
            continue;
        }

        // Whichever stream has a frame ready is encoded; with both ready, the
        // earlier one. The muxer interleaves what arrives out of order.
        const bool takeVideo =
            videoReady && (!audioReady || CompareClocks(slot, videoEncoder->time_base, audioPosition,
                                                        audioEncoder->time_base) <= 0);
        if (takeVideo) {
            av_frame_free(&picture);
            {
                std::lock_guard<std::mutex> lock(s.m_videoLock);
                picture = s.m_pictures.front();
                s.m_pictures.pop_front();
            }
            ++s.m_takenFrames;
            // Its pts is the slot of its capture time, in the encoder's 1/8 s.
            slot = picture->pts;
            const int ret = avcodec_send_frame(videoEncoder, picture);
            if (ret < 0) {
                LogError(kModule, "RecordThreadProc [video] avcodec_encode_video2 failed ret = %d \n", ret);
                continue;
            }
            lastSlot = slot;
            WritePackets(s.m_output, videoEncoder, videoStream, packet, "video");
        } else {
            AVFrame* frame = av_frame_alloc();
            frame->nb_samples = samplesPerStep;
            frame->format = audioEncoder->sample_fmt;
            frame->sample_rate = audioEncoder->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &audioEncoder->ch_layout);
            int ret = av_frame_get_buffer(frame, 0);
            if (ret >= 0) {
                std::lock_guard<std::mutex> lock(s.m_audioLock);
                av_audio_fifo_read(s.m_audioFifo, reinterpret_cast<void**>(frame->data), samplesPerStep);
            }
            // Its position on the sound's time line, in the encoder's 1/rate;
            // the samples are spent even when the encoder refuses them.
            frame->pts = audioPosition;
            if (ret >= 0) audioPosition += samplesPerStep;
            if (ret >= 0) ret = avcodec_send_frame(audioEncoder, frame);
            if (ret >= 0) s.m_encodedSamples += samplesPerStep;
            av_frame_free(&frame);
            if (ret < 0) {
                std::printf("can not decoder a frame");
                LogDebug(kModule, "RecordThreadProc [audio] avcodec_encode_audio2 ret = %d \n", ret);
                continue;
            }
            WritePackets(s.m_output, audioEncoder, audioStream, packet, "audio");
        }
        if (!stopping) std::this_thread::sleep_for(kWorkerPause);
    }

    LogInfo(kModule, "RecordThreadProc finish m_termianl = %d \n", s.m_termianl ? 1 : 0);
    int64_t slot = 0;
    LogInfo(kModule, "RecordThreadProc finish buf audio size = %d && video size = %d \n",
            std::max(audioQueued(), 0), videoQueued(&slot) * kScaledPictureBytes);
    // The last picture lasts until the stop, so the file is as long as the
    // recording however few pictures a busy machine let through at its end:
    // it is given again on the slot that ends at the stop instant.
    const int64_t timeZero = s.m_timeZero;
    const int64_t stopSince = s.m_stopSince;
    if (picture != nullptr && lastSlot >= 0 && timeZero >= 0 && stopSince > timeZero) {
        constexpr int64_t kSlot = 1'000'000 / kFramesPerSecond;
        const int64_t endSlot = (stopSince - timeZero + kSlot - 1) / kSlot - 1;
        if (endSlot > lastSlot) {
            picture->pts = endSlot;
            if (avcodec_send_frame(videoEncoder, picture) >= 0) {
                WritePackets(s.m_output, videoEncoder, videoStream, packet, "video");
            }
        }
    }
    // The encoders hold back the last of what they were given (the AAC
    // encoder a frame and more): flushed, it ends up in the file.
    for (AVCodecContext* encoder : {videoEncoder, audioEncoder}) {
        if (avcodec_send_frame(encoder, nullptr) >= 0) {
            const bool video = encoder == videoEncoder;
            WritePackets(s.m_output, encoder, video ? videoStream : audioStream, packet, video ? "video" : "audio");
        }
    }
    av_write_trailer(s.m_output);
    if (!(s.m_output->oformat->flags & AVFMT_NOFILE)) avio_closep(&s.m_output->pb);
    av_packet_free(&packet);
    av_frame_free(&picture);
    LogInfo(kModule, "RecordThreadProc finish m_termianl end \n");
}

}  // namespace vidrex
