// The record thread: takes scaled pictures and samples out of the two FIFOs,
// encodes them and interleaves the packets by timestamp into the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/fifo.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

#include "interview_record.h"
#include "recorder_log.h"
#include "stream_clock.h"

namespace vidrex {

int CompareClocks(int64_t video, AVRational videoBase, int64_t audio, AVRational audioBase) {
    if (video == kStreamFinished || audio == kStreamFinished) {
        return (video == kStreamFinished) - (audio == kStreamFinished);
    }
    return av_compare_ts(video, videoBase, audio, audioBase);
}

void CInterviewRecord::RecordThreadProc(const std::shared_ptr<RecordingState>& state) {
    RecordingState& s = *state;
    AVCodecContext* videoEncoder = s.m_videoEncoder;
    AVCodecContext* audioEncoder = s.m_audioEncoder;
    const AVStream* videoStream = s.m_output->streams[s.m_videoStreamIndex];
    const AVStream* audioStream = s.m_output->streams[s.m_audioStreamIndex];
    const AVRational desktopBase = s.m_desktopInput->streams[0]->time_base;
    const int audioFrameSize = audioEncoder->frame_size;
    const int samplesPerStep = audioFrameSize > 0 ? audioFrameSize : kDefaultAudioFrameSamples;

    int64_t cur_pts_v = 0;
    int64_t cur_pts_a = 0;
    int videoCount = 0;
    int audioCount = 0;

    std::vector<uint8_t> pictureBuffer(kScaledPictureBytes);
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kScaledWidth;
    picture->height = kScaledHeight;
    av_image_fill_arrays(picture->data, picture->linesize, pictureBuffer.data(), AV_PIX_FMT_YUV420P,
                         kScaledWidth, kScaledHeight, 1);
    AVPacket* packet = av_packet_alloc();

    auto audioQueued = [&s]() -> int {
        std::lock_guard<std::mutex> lock(s.m_audioLock);
        return s.m_audioFifo ? av_audio_fifo_size(s.m_audioFifo) : -1;
    };
    auto videoQueued = [&s]() -> int {
        std::lock_guard<std::mutex> lock(s.m_videoLock);
        return static_cast<int>(av_fifo_can_read(s.m_videoFifo));
    };

    while (!s.m_termianl) {
        const bool stopping = s.m_recordStopping;
        const int audioSamples = audioQueued();
        const int videoBytes = videoQueued();
        if (audioSamples >= 0) {
            LogDebug(kModule, "RecordThreadProc now buf audio size = %d && video size = %d thread sta = %d \n",
                     audioSamples, videoBytes, stopping ? 1 : 0);
        }
        // Without an audio FIFO no audio ever came: audio counts as finished.
        if (stopping && audioSamples <= audioFrameSize && videoBytes <= kScaledPictureBytes) break;

        bool pause = !stopping;
        if (CompareClocks(cur_pts_v, videoStream->time_base, cur_pts_a, audioStream->time_base) <= 0) {
            // Video step.
            if (stopping && videoBytes < kScaledPictureBytes) cur_pts_v = kStreamFinished;
            if (videoBytes >= kScaledPictureBytes) {
                {
                    std::lock_guard<std::mutex> lock(s.m_videoLock);
                    av_fifo_read(s.m_videoFifo, pictureBuffer.data(), kScaledPictureBytes);
                }
                ++s.m_takenFrames;
                picture->pts = static_cast<int64_t>(desktopBase.den / desktopBase.num / kFramesPerSecond) * videoCount;
                int ret = avcodec_send_frame(videoEncoder, picture);
                if (ret < 0) {
                    LogError(kModule, "RecordThreadProc [video] avcodec_encode_video2 failed ret = %d \n", ret);
                    continue;
                }
                while (avcodec_receive_packet(videoEncoder, packet) >= 0) {
                    const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
                    packet->pts = av_rescale_q_rnd(packet->pts, desktopBase, videoStream->time_base, rounding);
                    packet->dts = av_rescale_q_rnd(packet->dts, desktopBase, videoStream->time_base, rounding);
                    packet->duration = (videoStream->time_base.den / videoStream->time_base.num) / kFramesPerSecond;
                    packet->stream_index = s.m_videoStreamIndex;
                    cur_pts_v = packet->pts;
                    ret = av_interleaved_write_frame(s.m_output, packet);
                    if (ret < 0) LogDebug(kModule, "RecordThreadProc [video] av_interleaved_write_frame ret = %d \n", ret);
                    av_packet_unref(packet);
                }
                ++videoCount;
            }
        } else if (audioSamples < 0) {
            // Audio step without audio so far: nothing to take. Once stopping,
            // audio counts as finished so the queued video is written.
            if (stopping) cur_pts_a = kStreamFinished;
        } else {
            // Audio step.
            if (stopping && audioSamples < audioFrameSize) cur_pts_a = kStreamFinished;
            if (audioSamples >= samplesPerStep) {
                AVFrame* frame = av_frame_alloc();
                frame->nb_samples = samplesPerStep;
                frame->format = audioEncoder->sample_fmt;
                frame->sample_rate = audioEncoder->sample_rate;
                av_channel_layout_copy(&frame->ch_layout, &audioEncoder->ch_layout);
                int ret = av_frame_get_buffer(frame, 0);
                if (ret >= 0) {
                    std::lock_guard<std::mutex> lock(s.m_audioLock);
                    av_audio_fifo_read(s.m_audioFifo, reinterpret_cast<void**>(frame->data), samplesPerStep);
                    frame->pts = static_cast<int64_t>(audioFrameSize) * audioCount;
                }
                if (ret >= 0) ret = avcodec_send_frame(audioEncoder, frame);
                if (ret >= 0) s.m_encodedSamples += samplesPerStep;
                av_frame_free(&frame);
                if (ret < 0) {
                    std::printf("can not decoder a frame");
                    LogDebug(kModule, "RecordThreadProc [audio] avcodec_encode_audio2 ret = %d \n", ret);
                    continue;
                }
                while (avcodec_receive_packet(audioEncoder, packet) >= 0) {
                    // Stamped by frame count in the encoder's time base (1/rate).
                    packet->pts = static_cast<int64_t>(audioFrameSize) * audioCount;
                    packet->dts = packet->pts;
                    packet->duration = audioFrameSize;
                    av_packet_rescale_ts(packet, audioEncoder->time_base, audioStream->time_base);
                    packet->stream_index = s.m_audioStreamIndex;
                    cur_pts_a = packet->pts;
                    ret = av_interleaved_write_frame(s.m_output, packet);
                    if (ret < 0) LogDebug(kModule, "RecordThreadProc [audio] av_interleaved_write_frame ret = %d \n", ret);
                    av_packet_unref(packet);
                }
                ++audioCount;
            }
        }
        if (pause) std::this_thread::sleep_for(kWorkerPause);
    }

    LogInfo(kModule, "RecordThreadProc finish m_termianl = %d \n", s.m_termianl ? 1 : 0);
    LogInfo(kModule, "RecordThreadProc finish buf audio size = %d && video size = %d \n",
            std::max(audioQueued(), 0), videoQueued());
    av_write_trailer(s.m_output);
    if (!(s.m_output->oformat->flags & AVFMT_NOFILE)) avio_closep(&s.m_output->pb);
    av_packet_free(&packet);
    av_frame_free(&picture);
    LogInfo(kModule, "RecordThreadProc finish m_termianl end \n");
}

}  // namespace vidrex
