#include "interview_record.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "capture_inputs.h"
#include "picture_scaler.h"
#include "recorder_log.h"

namespace vidrex {
namespace {

// The wait results the stop logs: ended, or still running after its time.
constexpr int kWaitEnded = 0;
constexpr int kWaitTimedOut = 258;

const char* Printable(const char* text) { return text ? text : "(null)"; }

// Copies a name with its terminator; a missing name or one longer than the
// field leaves the field empty and is refused by the open step that uses it.
template <size_t N>
bool CopyName(char (&field)[N], const char* name) {
    std::memset(field, 0, N);
    if (name == nullptr || std::strlen(name) > N - 1) return false;
    std::memcpy(field, name, std::strlen(name));
    return true;
}

void Pause() { std::this_thread::sleep_for(kWorkerPause); }

// Silence the audio capture thread still owes the sample FIFO.
struct SoundLine {
    int64_t owedSilence = 0;  // silence the FIFO still has to take before more sound
    std::vector<uint8_t> silence;

    // Writes as much of the owed silence as the FIFO has room for.
    void paySilence(AVAudioFifo* fifo, AVSampleFormat format, int channels) {
        constexpr int kChunk = 1024;
        while (owedSilence > 0) {
            const int count = static_cast<int>(std::min<int64_t>({owedSilence, kChunk, av_audio_fifo_space(fifo)}));
            if (count <= 0) return;
            const int planeCount = av_sample_fmt_is_planar(format) ? channels : 1;
            const int planeBytes = kChunk * av_get_bytes_per_sample(format) * (planeCount == 1 ? channels : 1);
            const bool made = !silence.empty();
            if (!made) silence.resize(static_cast<size_t>(planeBytes) * planeCount);
            uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
            for (int p = 0; p < planeCount && p < AV_NUM_DATA_POINTERS; ++p) {
                planes[p] = silence.data() + static_cast<size_t>(p) * planeBytes;
            }
            if (!made) av_samples_set_silence(planes, 0, kChunk, channels, format);
            av_audio_fifo_write(fifo, reinterpret_cast<void**>(planes), count);
            owedSilence -= count;
        }
    }
};

}  // namespace

RecordingState::~RecordingState() {
    if (m_output != nullptr) {
        if (!(m_output->oformat->flags & AVFMT_NOFILE)) avio_closep(&m_output->pb);
        avformat_free_context(m_output);
    }
    avcodec_free_context(&m_videoEncoder);
    avcodec_free_context(&m_audioEncoder);
    avcodec_free_context(&m_desktopDecoder);
    avcodec_free_context(&m_audioDecoder);
    avformat_close_input(&m_desktopInput);
    avformat_close_input(&m_audioInput);
    for (AVFrame*& picture : m_pictures) av_frame_free(&picture);
    if (m_audioFifo != nullptr) av_audio_fifo_free(m_audioFifo);
}

CInterviewRecord::CInterviewRecord() { RegisterCaptureDevices(); }

CInterviewRecord::~CInterviewRecord() { StopRecord(true); }

int CInterviewRecord::StartRecord(const char* fileName, const char* audioDevice) {
    std::lock_guard<std::mutex> api(m_apiLock);
    // One recording at a time: a start during a recording ends that one first.
    if (m_started) StopLocked(true);

    const bool deviceAccepted = CopyName(m_audioDevice, audioDevice);
    const bool fileAccepted = CopyName(m_fileName, fileName);
    LogInfo(kModule, "StartRecord filename = %s && audiodev = %s \n", Printable(fileName),
            Printable(audioDevice));
    m_state = std::make_shared<RecordingState>();
    m_fileCreated = false;

    if (OpenVideoCapture() < 0) {
        LogInfo(kModule, "OpenVideoCapture failed \n");
        AbandonStart();
        return 1;
    }
    if (!deviceAccepted) {
        LogError(kModule, " audio device name missing or longer than %d bytes [dsshow audio] \n",
                 static_cast<int>(kMaxAudioDeviceBytes));
    }
    if (!deviceAccepted || OpenAudioCapture() < 0) {
        LogInfo(kModule, "OpenAudioCapture failed \n");
        AbandonStart();
        return 2;
    }
    if (!fileAccepted) {
        LogError(kModule, " file name missing or longer than %d bytes [fileformat mp4] \n",
                 static_cast<int>(kMaxFileNameBytes));
    }
    if (!fileAccepted || OpenFileOutput() < 0) {
        LogInfo(kModule, "OpenFileOutput failed \n");
        AbandonStart();
        return 3;
    }
    const int code = StartThreads();
    if (code != 0) {
        AbandonStart();
        return code;
    }
    m_started = true;
    m_state->m_termianl = false;
    LogInfo(kModule, "start record suc \n");
    return 0;
}

int CInterviewRecord::OpenVideoCapture() {
    auto state = m_state;
    RecordingState& s = *state;
    // A thread that cannot be made shows as a failed resume (4).
    m_hVideoThread.create([state] { ScreenCapThreadProc(state); });
    LogInfo(kModule, " openvideocapture start \n");

    int ret = OpenDesktopInput(&s.m_desktopInput, kFramesPerSecond);
    if (ret < 0) {
        LogError(kModule, "Couldn't open input stream [desktop]  ret = %d \n", ret);
        std::printf("Couldn't open input stream.（无法打开视频输入流）\n");
        return -1;
    }
    ret = avformat_find_stream_info(s.m_desktopInput, nullptr);
    if (ret < 0) {
        LogError(kModule, "Couldn't  find stream information [desktop]  ret = %d \n", ret);
        std::printf("Couldn't find stream information.（无法获取视频流信息）\n");
        return -1;
    }
    if (s.m_desktopInput->nb_streams < 1 ||
        s.m_desktopInput->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        LogError(kModule, " stream information not a video [desktop] \n");
        std::printf("Couldn't find video stream information.（无法获取视频流信息）\n");
        return -1;
    }
    const AVCodecParameters* par = s.m_desktopInput->streams[0]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) {
        LogError(kModule, " Codec not found decoder [desktop] \n");
        std::printf("Codec not found.（没有找到解码器）\n");
        return -1;
    }
    s.m_desktopDecoder = avcodec_alloc_context3(decoder);
    if (s.m_desktopDecoder == nullptr ||
        avcodec_parameters_to_context(s.m_desktopDecoder, par) < 0 ||
        avcodec_open2(s.m_desktopDecoder, decoder, nullptr) < 0) {
        LogError(kModule, " Codec not found decoder [desktop] \n");
        std::printf("Could not open codec.（无法打开解码器）\n");
        return -1;
    }
    s.m_srcFrameSize =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(par->format), par->width, par->height, 1);
    LogInfo(kModule,
            " openvideocapture suc [ src frame width = %d && height = %d] [ dst frame width = %d && "
            "height = %d]\n",
            par->width, par->height, kScaledWidth, kScaledHeight);
    return 0;
}

int CInterviewRecord::OpenAudioCapture() {
    auto state = m_state;
    RecordingState& s = *state;
    m_hAudioThread.create([state] { AudioCapThreadProc(state); });
    LogInfo(kModule, " OpenAudioCapture start \n");

    int ret = OpenAudioInput(&s.m_audioInput, m_audioDevice);
    if (ret < 0) {
        LogError(kModule, " avformat_open_input failed [dsshow audio] ret = %d \n", ret);
        std::printf("Couldn't open input stream.（无法打开音频输入流）\n");
        return -1;
    }
    ret = avformat_find_stream_info(s.m_audioInput, nullptr);
    if (ret < 0) {
        LogError(kModule, " avformat_find_stream_info failed [dsshow audio] ret = %d \n", ret);
        return -1;
    }
    if (s.m_audioInput->nb_streams < 1 ||
        s.m_audioInput->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        LogError(kModule, " Couldn't find audio stream information [dsshow audio] \n");
        std::printf("Couldn't find video stream information.（无法获取音频流信息）\n");
        return -1;
    }
    const AVCodecParameters* par = s.m_audioInput->streams[0]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) {
        LogError(kModule, " avcodec_find_decoder null [dsshow audio] \n");
        return -1;
    }
    s.m_audioDecoder = avcodec_alloc_context3(decoder);
    if (s.m_audioDecoder == nullptr) return -1;
    ret = avcodec_parameters_to_context(s.m_audioDecoder, par);
    if (ret >= 0) ret = avcodec_open2(s.m_audioDecoder, decoder, nullptr);
    if (ret < 0) {
        // Not fatal here: the capture thread ends at its first decoding error.
        LogError(kModule, " avcodec_open2 failed [dsshow audio] ret = %d \n", ret);
        std::printf("can not find or open audio decoder!\n");
    }
    LogInfo(kModule, " OpenAudioCapture end \n");
    return 0;
}

int CInterviewRecord::OpenFileOutput() {
    auto state = m_state;
    RecordingState& s = *state;
    m_hRecordThread.create([state] { RecordThreadProc(state); });
    LogInfo(kModule, " OpenFileOutput start \n");

    int ret = avformat_alloc_output_context2(&s.m_output, nullptr, nullptr, m_fileName);
    if (ret < 0 || s.m_output == nullptr) {
        LogError(kModule, " avformat_alloc_output_context2 [fileformat mp4] ret = %d \n", ret);
        return -1;
    }

    // Video: H.264 at the scaled size, eight pictures a second.
    s.m_videoStreamIndex = 0;
    const AVOutputFormat* format = av_guess_format(nullptr, m_fileName, nullptr);
    if (format == nullptr) {
        LogError(kModule, " av_guess_format null [video] [fileformat mp4] \n");
        return -2;
    }
    if (format->video_codec != AV_CODEC_ID_H264) {
        LogError(kModule, " av_guess_format video codec not 264 [fileformat mp4] \n");
        return -3;
    }
    s.m_output->oformat = format;
    AVStream* video = avformat_new_stream(s.m_output, nullptr);
    if (video == nullptr) {
        LogError(kModule, " avformat_new_stream [video] failed [fileformat mp4] \n");
        std::printf("can not new stream for output!\n");
        return -1;
    }
    const AVCodec* videoCodec = avcodec_find_encoder(format->video_codec);
    if (videoCodec == nullptr) {
        LogError(kModule, " avcodec_find_encoder [video] [fileformat mp4] \n");
        std::printf("can not find the encoder!\n");
        return -1;
    }
    s.m_videoEncoder = avcodec_alloc_context3(videoCodec);
    if (s.m_videoEncoder == nullptr) return -1;
    AVCodecContext* v = s.m_videoEncoder;
    v->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codec_id = format->video_codec;
    v->width = kScaledWidth;
    v->height = kScaledHeight;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    v->time_base = AVRational{1, kFramesPerSecond};
    v->bit_rate = 200000;
    v->bit_rate_tolerance = 300000;
    v->rc_min_rate = 100000;
    v->rc_max_rate = 300000;
    v->rc_buffer_size = 300000;
    v->rc_initial_buffer_occupancy = 450000;
    v->qmin = 15;
    v->qmax = 35;
    v->max_qdiff = 4;
    v->qcompress = 0.0f;
    v->gop_size = 200;
    v->max_b_frames = 0;
    v->me_range = 16;
    video->time_base = AVRational{1, kFramesPerSecond};
    if (format->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "fast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    ret = avcodec_open2(v, videoCodec, &options);
    av_dict_free(&options);
    if (ret < 0) {
        LogError(kModule, " avcodec_open2 failed [video] [fileformat mp4] ret = %d \n", ret);
        std::printf("can not open the encoder\n");
        return -1;
    }
    ret = avcodec_parameters_from_context(video->codecpar, v);
    if (ret < 0) return -1;

    // Audio: the format's default encoder, stereo at the capture's rate.
    s.m_audioStreamIndex = 1;
    AVStream* audio = avformat_new_stream(s.m_output, nullptr);
    if (audio == nullptr) {
        LogError(kModule, " avformat_new_stream null [audio] [fileformat mp4] \n");
        return -1;
    }
    const AVCodec* audioCodec = avcodec_find_encoder(format->audio_codec);
    s.m_audioEncoder = audioCodec ? avcodec_alloc_context3(audioCodec) : nullptr;
    if (s.m_audioEncoder == nullptr) {
        LogError(kModule, " avcodec_open2 failed [audio] [fileformat mp4] ret = %d \n",
                 AVERROR_ENCODER_NOT_FOUND);
        return -1;
    }
    AVCodecContext* a = s.m_audioEncoder;
    a->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codec_id = format->audio_codec;
    a->sample_rate = s.m_audioDecoder->sample_rate;
    av_channel_layout_default(&a->ch_layout, 2);
    a->sample_fmt = audioCodec->sample_fmts ? audioCodec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    a->time_base = AVRational{1, a->sample_rate};
    audio->time_base = a->time_base;
    LogInfo(kModule, "  simple rate = %d && simple ch = %d [audio] [fileformat mp4] \n", a->sample_rate,
            a->ch_layout.nb_channels);
    a->codec_tag = 0;
    if (format->flags & AVFMT_GLOBALHEADER) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ret = avcodec_open2(a, audioCodec, nullptr);
    if (ret < 0) {
        LogError(kModule, " avcodec_open2 failed [audio] [fileformat mp4] ret = %d \n", ret);
        return -1;
    }
    ret = avcodec_parameters_from_context(audio->codecpar, a);
    if (ret < 0) return -1;

    if (!(format->flags & AVFMT_NOFILE)) {
        ret = avio_open(&s.m_output->pb, m_fileName, AVIO_FLAG_WRITE);
        if (ret < 0) {
            LogError(kModule, " avio_open failed [fileformat mp4] ret = %d \n", ret);
            std::printf("can not open output file handle!\n");
            return -1;
        }
        m_fileCreated = true;
    }
    ret = avformat_write_header(s.m_output, nullptr);
    if (ret < 0) {
        LogError(kModule, "avformat_write_header failed [fileformat mp4] ret = %d \n", ret);
        std::printf("can not write the header of the output file!\n");
        return -1;
    }
    LogInfo(kModule, " OpenFileOutput end \n");
    return 0;
}

bool CInterviewRecord::Resume(GatedThread& thread, int) { return thread.resume(); }

int CInterviewRecord::StartThreads() {
    RecordingState& s = *m_state;
    s.m_origin = RecordingOrigin{av_gettime(), av_gettime_relative()};
    s.m_videoStop = false;
    if (!Resume(m_hVideoThread, 4)) {
        s.m_videoStop = true;
        return 4;
    }
    if (s.m_videoStop) return 4;

    s.m_audioStop = false;
    if (!Resume(m_hAudioThread, 5)) {
        s.m_audioStop = true;
        return 5;
    }
    if (s.m_audioStop) return 5;

    s.m_recordStopping = false;
    s.m_termianl = false;
    if (!Resume(m_hRecordThread, 6)) {
        s.m_recordStopping = true;
        s.m_termianl = true;
    }
    if (s.m_recordStopping) return 6;
    return 0;
}

void CInterviewRecord::AbandonStart() {
    if (m_state) {
        m_state->m_termianl = true;
        m_state->m_recordStopping = true;
        m_state->m_audioStop = true;
        m_state->m_videoStop = true;
        m_state->postWork();
    }
    // Threads still at their gate leave at once; resumed ones end at their
    // next pass.
    m_hVideoThread.waitDone(kCaptureStopWait);
    m_hAudioThread.waitDone(kCaptureStopWait);
    m_hRecordThread.waitDone(kTerminalStopWait);
    m_hVideoThread.finish();
    m_hAudioThread.finish();
    m_hRecordThread.finish();
    m_state.reset();  // inputs, decoders, encoders, FIFOs, output and its file
    if (m_fileCreated) std::remove(m_fileName);
    m_fileCreated = false;
}

void CInterviewRecord::StopRecord(bool force) {
    std::lock_guard<std::mutex> api(m_apiLock);
    StopLocked(force);
}

void CInterviewRecord::StopLocked(bool force) {
    RecordingState* s = m_started ? m_state.get() : nullptr;
    LogInfo(kModule, "StopRecord  is force = %d && termial = %d && total count = %d \n", force ? 1 : 0,
            s ? static_cast<int>(s->m_termianl.load()) : 0, s ? s->m_takenFrames.exchange(0) : 0);
    if (!m_started) {
        LogInfo(kModule, "StopRecord record not start \n");
        return;
    }
    s->m_stopSince = av_gettime() - s->m_origin.wallClock;
    if (m_hAudioThread.exists()) {
        LogInfo(kModule, "StopRecord stop audio capture begin \n");
        s->m_audioStop = true;
        const bool ended = m_hAudioThread.waitDone(kCaptureStopWait);
        LogInfo(kModule, "StopRecord stop audio capture end ret = %d \n", ended ? kWaitEnded : kWaitTimedOut);
    }
    if (m_hVideoThread.exists()) {
        LogInfo(kModule, "StopRecord stop video capture begin \n");
        s->m_videoStop = true;
        const bool ended = m_hVideoThread.waitDone(kCaptureStopWait);
        LogInfo(kModule, "StopRecord stop video capture end ret = %d \n", ended ? kWaitEnded : kWaitTimedOut);
    }
    s->m_recordStopping = true;
    if (force) s->m_termianl = true;
    s->postWork();
    if (m_hRecordThread.exists()) {
        LogInfo(kModule, "StopRecord stop record capture begin \n");
        if (!m_hRecordThread.waitDone(kRecordStopWait)) {
            LogInfo(kModule, "StopRecord stop record capture timeout terminal begin \n");
            s->m_termianl = true;
            s->postWork();
            const bool ended = m_hRecordThread.waitDone(kTerminalStopWait);
            LogInfo(kModule, "StopRecord stop record capture timeout terminal end ret = %d \n",
                    ended ? kWaitEnded : kWaitTimedOut);
        }
    }
    // A thread that is still running keeps its own reference to the state:
    // it is left to end by itself and nothing it uses is freed under it.
    for (GatedThread* thread : {&m_hAudioThread, &m_hVideoThread, &m_hRecordThread}) {
        if (!thread->finish()) LogError(kModule, "StopRecord a thread did not end in time, left to end by itself \n");
    }
    m_state.reset();
    m_fileCreated = false;
    m_started = false;
    LogInfo(kModule, "StopRecord end \n");
}

namespace {

// Frames for scaled pictures, their planes packed in one buffer of a pool.
class ScaledPictures {
public:
    // Padded as FFmpeg pads its own buffers: SIMD code may read a little
    // past the last plane.
    ScaledPictures() : pool_(av_buffer_pool_init(kScaledPictureBytes + AV_INPUT_BUFFER_PADDING_SIZE, nullptr)) {}
    // Buffers still out are freed when they come back.
    ~ScaledPictures() { av_buffer_pool_uninit(&pool_); }
    ScaledPictures(const ScaledPictures&) = delete;
    ScaledPictures& operator=(const ScaledPictures&) = delete;

    // A frame for the next picture, or null when there is no memory.
    AVFrame* next() {
        AVFrame* frame = pool_ != nullptr ? av_frame_alloc() : nullptr;
        if (frame == nullptr) return nullptr;
        frame->buf[0] = av_buffer_pool_get(pool_);
        if (frame->buf[0] == nullptr) {
            av_frame_free(&frame);
            return nullptr;
        }
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = kScaledWidth;
        frame->height = kScaledHeight;
        av_image_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data, AV_PIX_FMT_YUV420P, kScaledWidth,
                             kScaledHeight, 1);
        return frame;
    }

private:
    AVBufferPool* pool_;
};

// Grabbed pictures on their way from the grab to the scaling, each with its
// slot. Bounded by the scaled pictures' queue, so a picture is left out only
// for a full queue of that size, wherever the queue falls behind: the
// scaling on a busy machine, or the encoder.
class GrabQueue {
public:
    ~GrabQueue() {
        for (Grabbed& g : pictures_) av_packet_free(&g.packet);
    }

    // Takes the packet's reference; false when the queue is full.
    bool push(AVPacket* packet, int64_t slot) {
        std::lock_guard<std::mutex> lock(lock_);
        if (pictures_.size() >= kGrabQueuePictures) return false;
        AVPacket* held = av_packet_alloc();
        if (held == nullptr) return false;
        av_packet_move_ref(held, packet);
        pictures_.push_back({held, slot});
        ready_.notify_one();
        return true;
    }
    void finish() {
        std::lock_guard<std::mutex> lock(lock_);
        finished_ = true;
        ready_.notify_one();
    }
    // The next picture, or none once the queue is finished or `stop` is set
    // (looked at every `recheck`).
    bool pop(const std::atomic<bool>& stop, AVPacket** packet, int64_t* slot) {
        std::unique_lock<std::mutex> lock(lock_);
        while (pictures_.empty()) {
            if (finished_ || stop) return false;
            ready_.wait_for(lock, kGrabQueueRecheck);
        }
        if (stop) return false;
        *packet = pictures_.front().packet;
        *slot = pictures_.front().slot;
        pictures_.pop_front();
        return true;
    }

private:
    static constexpr size_t kGrabQueuePictures = kVideoFifoPictures;
    static constexpr std::chrono::milliseconds kGrabQueueRecheck{20};
    struct Grabbed {
        AVPacket* packet;
        int64_t slot;
    };
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Grabbed> pictures_;
    bool finished_ = false;
};

// The grab: takes each picture at its instant and stamps it. It runs apart
// from the decoding and scaling, which take a good part of a slot on a busy
// machine: in one thread with them, a grab asked late takes its picture late,
// and the picture lands up to half a slot off its time.
void GrabDesktop(RecordingState& s, GrabQueue& queue) {
    AVPacket* packet = av_packet_alloc();
    int early = 0;
    int dropped = 0;
    const AVRational desktopBase = s.m_desktopInput->streams[0]->time_base;
    CaptureClock clock(s.m_origin, StampClockOf(s.m_desktopInput));
    GrabPhase phase(kFramesPerSecond, kGrabPhasePictures, kGrabPhaseSpread, kGrabPhasePatience);
    GrabSlots slots(kFramesPerSecond, kGrabSlotSlack, kGrabCatchUpSlots);
    // Pictures taken while the phase is being learnt, with their times since
    // the start: slotted once it is known.
    HeldPictures<AVPacket*> learning(kVideoFifoPictures);
    auto leaveOut = [&early](AVPacket*& picture) {
        av_packet_free(&picture);
        ++early;
    };

    auto slotAndQueue = [&](AVPacket* picture, int64_t sinceStart, int64_t timeZero) {
        const int64_t slot = slots.take(sinceStart - timeZero);
        if (slot < 0) {
            ++early;
        } else if (!queue.push(picture, slot)) {
            ++dropped;
        }
        av_packet_unref(picture);
    };

    // Sets the sound's time 0 as well (a desktop that failed to give pictures
    // may have let the sound go on without it) and slots what was kept.
    auto flushLearning = [&](int64_t timeZero) {
        int64_t shared = -1;
        const int64_t fileZero = s.m_timeZero.compare_exchange_strong(shared, timeZero) ? timeZero : shared;
        learning.release([&](AVPacket*& picture, int64_t since) {
            slotAndQueue(picture, since, fileZero);
            av_packet_free(&picture);
        });
        return fileZero;
    };

    while (packet != nullptr && !s.m_videoStop) {
        const int64_t asked = av_gettime();
        int ret = av_read_frame(s.m_desktopInput, packet);
        if (ret < 0) {
            LogDebug(kModule, "ScreenCapThreadProc not get video frame ret = %d\n", ret);
            slots.lost();
            // Sound is not held back by a desktop that gives no pictures.
            int64_t unknown = -1;
            s.m_timeZero.compare_exchange_strong(unknown, 0);
            Pause();  // an input that has ended would otherwise spin
            continue;
        }
        if (packet->stream_index != 0) {
            av_packet_unref(packet);
            continue;
        }
        // Pictures stamped before the start are left out.
        const bool stamped = packet->pts != AV_NOPTS_VALUE;
        const int64_t stamp = stamped ? av_rescale_q(packet->pts, desktopBase, AV_TIME_BASE_Q) : av_gettime();
        const int64_t sinceStart = clock.sinceOrigin(stamp, av_gettime(), av_gettime_relative());
        if (sinceStart < 0) {
            av_packet_unref(packet);
            continue;
        }
        // The grab stamps a picture when its instant has come: a stamp well
        // after the asking tells it waited for it.
        const bool waited = stamped && stamp - asked >= kGrabWaitedAtLeast;
        const int64_t timeZero = phase.observe(sinceStart, waited);
        if (timeZero < 0) {
            // Held as the queue would hold them.
            AVPacket* kept = av_packet_alloc();
            if (kept != nullptr) {
                av_packet_move_ref(kept, packet);
                learning.keep(kept, sinceStart, leaveOut);
            }
            av_packet_unref(packet);
            continue;
        }
        slotAndQueue(packet, sinceStart, flushLearning(timeZero));
    }
    // A recording that ends before the phase is known keeps its pictures.
    if (!learning.empty()) flushLearning(phase.settle());
    LogInfo(kModule,
            "ScreenCapThreadProc pictures before their slots left out = %d && grabs left out for a full queue = %d "
            "&& slots = %lld && empty slots = %lld \n",
            early, dropped, static_cast<long long>(slots.next()), static_cast<long long>(slots.gaps()));
    av_packet_free(&packet);
}

}  // namespace

void CInterviewRecord::ScreenCapThreadProc(const std::shared_ptr<RecordingState>& state) {
    RecordingState& s = *state;
    GrabQueue queue;
    std::thread grab;
    try {
        grab = std::thread([&s, &queue] {
            GrabDesktop(s, queue);
            queue.finish();
        });
    } catch (const std::system_error& error) {
        LogError(kModule, "ScreenCapThreadProc no thread for the grab: %s \n", error.what());
        int64_t unknown = -1;
        s.m_timeZero.compare_exchange_strong(unknown, 0);  // the sound goes on without pictures
        return;
    }
    AVPacket* packet = nullptr;
    AVFrame* frame = av_frame_alloc();
    // Each picture is scaled straight into a frame of its own, which the
    // queue and the encoder then share by reference; the pool's buffers come
    // back once the encoder has taken its copy, so no picture is copied on
    // its way and none costs fresh memory.
    ScaledPictures pool;
    PictureScaler scaler(kScaledWidth, kScaledHeight, AV_PIX_FMT_YUV420P, SWS_SINC);
    int skipped = 0;
    int dropped = 0;
    int64_t slot = 0;

    while (frame != nullptr && queue.pop(s.m_videoStop, &packet, &slot)) {
        int ret = avcodec_send_packet(s.m_desktopDecoder, packet);
        av_packet_free(&packet);
        if (ret < 0) {
            std::printf("Decode Error.（解码错误）\n");
            LogError(kModule, "ScreenCapThreadProc avcodec_decode_video2 failed ret = %d\n", ret);
            continue;
        }
        int pictures = 0;
        while (avcodec_receive_frame(s.m_desktopDecoder, frame) >= 0) {
            ++pictures;
            LogDebug(kModule, "ScreenCapThreadProc avcodec_decode_video2 suc getpic = %d\n", pictures);
            AVFrame* scaled = pool.next();
            if (scaled != nullptr && scaler.scale(frame, scaled->data, scaled->linesize)) {
                scaled->pts = slot;
                {
                    std::lock_guard<std::mutex> lock(s.m_videoLock);
                    if (s.m_pictures.size() >= static_cast<size_t>(kVideoFifoPictures)) {
                        ++dropped;
                    } else {
                        s.m_pictures.push_back(scaled);
                        scaled = nullptr;
                        ++s.m_queuedPictures;
                        LogDebug(kModule, "ScreenCapThreadProc av_fifo_generic_write ret = %d\n",
                                 kScaledPictureBytes);
                    }
                }
                s.postWork();
            }
            av_frame_free(&scaled);
            av_frame_unref(frame);
        }
        if (pictures == 0) ++skipped;
    }
    // The grab ends at its next picture, within a slot.
    grab.join();
    LogInfo(kModule, "ScreenCapThreadProc finish skipfrmae =  %d && selfdrop = %d \n", skipped, dropped);
    av_frame_free(&frame);
}

namespace {

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using OwnedFrame = std::unique_ptr<AVFrame, FrameFree>;

}  // namespace

void CInterviewRecord::AudioCapThreadProc(const std::shared_ptr<RecordingState>& state) {
    RecordingState& s = *state;
    const AVCodecContext* encoder = s.m_audioEncoder;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFrame* converted = av_frame_alloc();
    SwrContext* converter = nullptr;
    bool convertFailed = false;
    int skipped = 0;
    int dropped = 0;
    const AVRational inputBase = s.m_audioInput->streams[0]->time_base;
    const int rate = encoder->sample_rate;
    const int channels = encoder->ch_layout.nb_channels;
    const int64_t placementWindow = av_rescale(kAudioPlacementWindow.count(), rate, 1000);
    SamplePlacer placer(av_rescale(kAudioPlacementTolerance.count(), rate, 1000), placementWindow);
    CaptureClock clock(s.m_origin, StampClockOf(s.m_audioInput));
    HeldSound<OwnedFrame> held(av_rescale(kAudioHoldLimit.count(), rate, 1000));
    int64_t timeZero = -1;  // in samples since the origin, once known
    SoundLine line;

    // Puts a converted frame on the sound's time line, `captured` samples
    // after time 0.
    auto place = [&](const AVFrame* sound, int64_t captured, int samples) {
        const bool started = placer.next() > 0;
        const SamplePlacement placement = placer.place(captured, samples);
        if (started && (placement.skip > 0 || placement.silence > 0)) {
            LogInfo(kModule,
                    "AudioCapThreadProc sound placed by its capture time: %lld samples of silence, %lld "
                    "left out \n",
                    static_cast<long long>(placement.silence), static_cast<long long>(placement.skip));
        }
        const int kept = samples - static_cast<int>(placement.skip);
        line.owedSilence += placement.silence;

        std::lock_guard<std::mutex> lock(s.m_audioLock);
        if (s.m_audioFifo == nullptr) {
            // Room for the sound held while time 0 was learnt as well.
            const int64_t least = av_rescale(kAudioFifoLeast.count(), rate, 1000) + held.samples();
            s.m_audioFifo = av_audio_fifo_alloc(encoder->sample_fmt, channels,
                                                static_cast<int>(std::max<int64_t>(kAudioFifoFrames * samples, least)));
        }
        if (s.m_audioFifo != nullptr) line.paySilence(s.m_audioFifo, encoder->sample_fmt, channels);
        if (kept <= 0) return;
        // A frame the queue has no room for leaves a hole of its length: the
        // sound after it stays at its time.
        if (s.m_audioFifo == nullptr || line.owedSilence > 0 || av_audio_fifo_space(s.m_audioFifo) < kept) {
            ++dropped;
            line.owedSilence += kept;
            return;
        }
        uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
        const int planeCount = av_sample_fmt_is_planar(encoder->sample_fmt) ? channels : 1;
        const int offset = static_cast<int>(placement.skip) * av_get_bytes_per_sample(encoder->sample_fmt) *
                           (planeCount == 1 ? channels : 1);
        for (int p = 0; p < planeCount && p < AV_NUM_DATA_POINTERS; ++p) planes[p] = sound->data[p] + offset;
        av_audio_fifo_write(s.m_audioFifo, reinterpret_cast<void**>(planes), kept);
        s.postWork();
    };
    auto releaseHeld = [&] {
        held.release(timeZero, [&](OwnedFrame& sound, int64_t captured, int64_t samples) {
            place(sound.get(), captured, static_cast<int>(samples));
        });
    };

    // A live device's samples cannot be read before they were captured: a
    // frame's read less its length is never early, only late by the read's
    // delay, which the placing's least of a window leaves out. The device's
    // own stamps (FFmpeg's PulseAudio input) are smoothed over the reads'
    // delays: about 30 ms late on a quiet machine, over 100 ms on a busy one,
    // and the first ones early. A filter graph's stamps count its samples.
    const bool live = StampClockOf(s.m_audioInput) == StampClock::kWallClock;

    while (!s.m_audioStop) {
        int ret = av_read_frame(s.m_audioInput, packet);
        if (ret < 0) {
            LogDebug(kModule, "AudioCapThreadProc not get audio frame \n");
            Pause();  // a device that has ended would otherwise spin
            continue;
        }
        const int64_t readAt = av_gettime();
        ret = avcodec_send_packet(s.m_audioDecoder, packet);
        av_packet_unref(packet);
        int frames = 0;
        while (ret >= 0) {
            ret = avcodec_receive_frame(s.m_audioDecoder, frame);
            if (ret < 0) break;
            ++frames;
            // The encoder takes its own format, layout and rate: convert.
            if (converter == nullptr) {
                AVChannelLayout input{};
                AVChannelLayout output{};
                av_channel_layout_copy(&output, &encoder->ch_layout);
                if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
                    av_channel_layout_default(&input, frame->ch_layout.nb_channels);
                } else {
                    av_channel_layout_copy(&input, &frame->ch_layout);
                }
                ret = swr_alloc_set_opts2(&converter, &output, encoder->sample_fmt,
                                          encoder->sample_rate, &input,
                                          static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                                          0, nullptr);
                av_channel_layout_uninit(&input);
                av_channel_layout_uninit(&output);
                if (ret >= 0) ret = swr_init(converter);
                if (ret < 0) {
                    LogError(kModule, "AudioCapThreadProc swr_init failed ret = %d \n", ret);
                    convertFailed = true;
                    break;
                }
            }
            converted->nb_samples = swr_get_out_samples(converter, frame->nb_samples);
            converted->format = encoder->sample_fmt;
            converted->sample_rate = encoder->sample_rate;
            av_channel_layout_copy(&converted->ch_layout, &encoder->ch_layout);
            ret = converted->nb_samples > 0 ? av_frame_get_buffer(converted, 0) : 0;
            int samples = 0;
            if (ret >= 0 && converted->nb_samples > 0) {
                samples = swr_convert(converter, converted->data, converted->nb_samples,
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
                ret = samples;
            }
            const int64_t stamp = live                          ? readAt - av_rescale(samples, 1'000'000, rate)
                                  : frame->pts != AV_NOPTS_VALUE ? av_rescale_q(frame->pts, inputBase, AV_TIME_BASE_Q)
                                                                 : av_gettime();
            av_frame_unref(frame);
            if (ret < 0) {
                LogError(kModule, "AudioCapThreadProc swr_convert failed ret = %d \n", ret);
                av_frame_unref(converted);
                convertFailed = true;
                break;
            }
            if (samples > 0) {
                const int64_t captured =
                    av_rescale(clock.sinceOrigin(stamp, av_gettime(), av_gettime_relative()), rate, 1'000'000);
                if (timeZero >= 0) {
                    place(converted, captured - timeZero, samples);
                } else {
                    // Time 0 comes with the desktop grab's schedule, and the
                    // sound's start is read from a window of its frames: kept
                    // with its capture time until both are known.
                    OwnedFrame kept(av_frame_alloc());
                    if (kept) {
                        converted->nb_samples = samples;
                        av_frame_move_ref(kept.get(), converted);
                        held.keep(std::move(kept), captured, samples);
                    }
                    if (s.m_timeZero >= 0 && held.spanned() >= placementWindow) {
                        timeZero = av_rescale(s.m_timeZero, rate, 1'000'000);
                        releaseHeld();
                    }
                }
            }
            av_frame_unref(converted);
        }
        if (convertFailed) break;
        if (ret < 0 && ret != AVERROR(EAGAIN)) {
            std::printf("can not decoder a frame");
            LogError(kModule, "AudioCapThreadProc avcodec_decode_audio4 failed ret = %d \n", ret);
            break;
        }
        if (frames == 0) {
            ++skipped;
            continue;
        }
        Pause();
    }
    // A recording that ends before the grab showed its schedule keeps its
    // sound: time 0 is then the start instant, and the pictures take it too.
    if (!held.empty()) {
        int64_t shared = -1;
        s.m_timeZero.compare_exchange_strong(shared, 0);
        timeZero = av_rescale(std::max<int64_t>(shared, 0), rate, 1'000'000);
        releaseHeld();
    }
    LogInfo(kModule, "AudioCapThreadProc finish skipfrmae =  %d && selfdrop = %d && held left out = %d \n", skipped,
            dropped, held.dropped());
    swr_free(&converter);
    av_frame_free(&converted);
    av_frame_free(&frame);
    av_packet_free(&packet);
}

}  // namespace vidrex
