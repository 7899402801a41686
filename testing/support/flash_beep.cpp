#include "flash_beep.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace testsupport {
namespace {

constexpr int kRate = 44100;
constexpr int kChunk = kRate / 100;  // 10 ms
// A flash and a beep further apart than this around the offset do not pair;
// below the smallest difference between two of the schedule's intervals plus
// the spread of one recording's offsets.
constexpr double kPairWindow = 0.25;
// Queued ahead in the sink: enough that a sound server kept waiting on a
// busy machine does not run the stream dry (a beep written too late would be
// lost); the sink's timing tells when each sample plays whatever it holds.
constexpr int kQueuedMilliseconds = 1000;

// The stimulus is the world the recorders observe: where the system allows
// it, its threads take precedence over everything the recorders compete with,
// so a busy machine does not move its instants.
void TakePrecedence() {
    sched_param param{};
    param.sched_priority = 20;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct FlashBeep::Impl {
    Display* display = nullptr;
    Window window = 0;
    int level = -1;
    pa_simple* sound = nullptr;
    std::thread player;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::vector<int64_t> beeps;  // first samples
    static constexpr size_t kReadings = 60001;  // ten minutes of writes
    int64_t written = 0;                      // samples handed to the sink
    std::vector<int64_t> zeroPlayedAt;        // the latest readings
    int64_t zeroPlaysAt = 0;                  // when sample 0 played, NowMicros
    bool timed = false;

    void Show(int grey) {
        if (grey == level) return;
        level = grey;
        XSetWindowBackground(display, window, static_cast<unsigned long>(grey) * 0x010101UL);
        XClearWindow(display, window);
        XSync(display, False);
    }

    void Play() {
        std::vector<int16_t> chunk(kChunk);
        const int64_t beepSamples = static_cast<int64_t>(kRate) * kBeepMilliseconds / 1000;
        while (!stopping) {
            int64_t first;
            std::vector<int64_t> starts;
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = written;
                starts = beeps;
            }
            for (int i = 0; i < kChunk; ++i) {
                const int64_t k = first + i;
                double value = 0;
                for (int64_t b : starts) {
                    if (k >= b && k < b + beepSamples) {
                        value = kBeepAmplitude * std::sin(2 * M_PI * kBeepHz * static_cast<double>(k - b) / kRate);
                    }
                }
                chunk[i] = static_cast<int16_t>(std::lround(value * 32767));
            }
            int error = 0;
            if (pa_simple_write(sound, chunk.data(), chunk.size() * sizeof(int16_t), &error) < 0) return;
            const pa_usec_t latency = pa_simple_get_latency(sound, &error);
            const int64_t now = NowMicros();
            std::lock_guard<std::mutex> lock(mutex);
            written = first + kChunk;
            if (latency != static_cast<pa_usec_t>(-1)) {
                // The sink plays at the system clock's pace: each reading
                // estimates when sample 0 played. Single readings stray
                // while the sink's timing is being brought up to date; the
                // median of them all does not.
                if (zeroPlayedAt.size() < kReadings) {
                    zeroPlayedAt.push_back(now + static_cast<int64_t>(latency) - written * 1'000'000 / kRate);
                }
                std::vector<int64_t> sorted = zeroPlayedAt;
                std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
                zeroPlaysAt = sorted[sorted.size() / 2];
                timed = true;
            }
        }
    }

    // When sample `sample` plays, by the latest timing.
    int64_t PlaysAt(int64_t sample) {
        std::lock_guard<std::mutex> lock(mutex);
        return zeroPlaysAt + sample * 1'000'000 / kRate;
    }
};

FlashBeep::FlashBeep() : impl_(std::make_unique<Impl>()) {}

FlashBeep::~FlashBeep() { close(); }

bool FlashBeep::open(const std::string& sink, std::string* error) {
    Impl& d = *impl_;
    d.display = XOpenDisplay(nullptr);
    if (d.display == nullptr) {
        *error = "no X display";
        return false;
    }
    const int screen = DefaultScreen(d.display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    attributes.event_mask = StructureNotifyMask;
    d.window = XCreateWindow(d.display, RootWindow(d.display, screen), 0, 0, kWindowSize, kWindowSize, 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(d.display, d.window);
    XEvent event;
    do XWindowEvent(d.display, d.window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    d.Show(0);

    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    const uint32_t bytesPerMs = kRate * 2 / 1000;
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<uint32_t>(-1);
    buffer.tlength = bytesPerMs * kQueuedMilliseconds;
    // Never paused on an underrun: a sample written late is dropped rather
    // than moving every later one.
    buffer.prebuf = 0;
    buffer.minreq = bytesPerMs * 10;
    buffer.fragsize = static_cast<uint32_t>(-1);
    int code = 0;
    d.sound = pa_simple_new(nullptr, "flash-beep", PA_STREAM_PLAYBACK, sink.empty() ? nullptr : sink.c_str(),
                            "beeps", &spec, nullptr, &buffer, &code);
    if (d.sound == nullptr) {
        *error = std::string("PulseAudio: ") + pa_strerror(code);
        return false;
    }
    d.player = std::thread([&d] {
        TakePrecedence();
        d.Play();
    });
    return true;
}

bool FlashBeep::play(const std::vector<double>& seconds, std::string* error) {
    Impl& d = *impl_;
    if (d.sound == nullptr) {
        *error = "not open";
        return false;
    }
    // Wait until the sink has played for a while, so its timing is steady,
    // then put the beeps on its samples.
    const int64_t steady = static_cast<int64_t>(kRate) * (kQueuedMilliseconds + 300) / 1000;
    for (int i = 0; i < 10000; ++i) {
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            if (d.timed && d.written >= steady) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int64_t> starts;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.timed) {
            *error = "the sink gave no timing";
            return false;
        }
        const int64_t now = NowMicros();
        const int64_t playingNow = (now - d.zeroPlaysAt) * kRate / 1'000'000;
        for (double s : seconds) {
            starts.push_back(std::max<int64_t>(playingNow + std::llround(s * kRate), d.written + kChunk));
        }
        d.beeps = starts;
    }
    // The window follows each beep's instant as the sink's timing tells it.
    sched_param before{};
    int policy = SCHED_OTHER;
    pthread_getschedparam(pthread_self(), &policy, &before);
    TakePrecedence();
    const int64_t ramp = kRampMilliseconds * 1000;
    while (true) {
        const int64_t now = NowMicros();
        int grey = 0;
        bool pending = false;
        for (int64_t b : starts) {
            const int64_t since = now - d.PlaysAt(b);
            if (since < 0) pending = true;
            if (since >= 0 && since < ramp) grey = 255 - static_cast<int>(since * kRampLevels / ramp);
        }
        d.Show(grey);
        if (!pending && d.PlaysAt(starts.back()) + ramp + 50'000 < now) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_setschedparam(pthread_self(), policy, &before);
    return true;
}

void FlashBeep::close() {
    Impl& d = *impl_;
    d.stopping = true;
    if (d.player.joinable()) d.player.join();
    if (d.sound != nullptr) {
        // Only silence is left queued: no drain.
        pa_simple_free(d.sound);
        d.sound = nullptr;
    }
    if (d.display != nullptr) {
        XDestroyWindow(d.display, d.window);
        XCloseDisplay(d.display);
        d.display = nullptr;
    }
}

AvOnsets ReadOnsets(const std::string& file, double scale) {
    AvOnsets result;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input, nullptr) < 0) {
        result.error = "cannot read " + file;
        avformat_close_input(&input);
        return result;
    }
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video < 0 || audio < 0) {
        result.error = "a stream is missing";
        avformat_close_input(&input);
        return result;
    }
    AVCodecContext* decoders[2] = {};
    const int streams[2] = {video, audio};
    for (int i = 0; i < 2; ++i) {
        const AVCodecParameters* par = input->streams[streams[i]]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        decoders[i] = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoders[i], par);
        decoders[i]->pkt_timebase = input->streams[streams[i]]->time_base;
        if (codec == nullptr || avcodec_open2(decoders[i], codec, nullptr) < 0) result.error = "no decoder";
    }

    // Pictures: the middle of the window, as the grey level it showed.
    const int size = static_cast<int>(FlashBeep::kWindowSize * scale);
    struct Lit {
        double time;
        double since;  // seconds since the flash began, from the grey level
    };
    std::vector<Lit> lit;
    double lastLoud = -1e9;
    const double loud = FlashBeep::kBeepAmplitude / 4;

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto take = [&](int which) {
        const AVRational base = input->streams[streams[which]]->time_base;
        while (avcodec_receive_frame(decoders[which], frame) >= 0) {
            const int64_t pts = frame->best_effort_timestamp;
            const double time = pts == AV_NOPTS_VALUE ? 0 : pts * av_q2d(base);
            if (which == 0 && frame->format == AV_PIX_FMT_YUV420P) {
                double sum = 0;
                int count = 0;
                for (int y = size / 4; y < size * 3 / 4; ++y) {
                    for (int x = size / 4; x < size * 3 / 4; ++x) {
                        sum += frame->data[0][y * frame->linesize[0] + x];
                        ++count;
                    }
                }
                const double grey = (sum / count - 16) * 255 / 219;
                if (grey > 30) {
                    const double since = std::clamp(255 - grey, 0.0, 255.0) / FlashBeep::kRampLevels;
                    lit.push_back({time, since * FlashBeep::kRampMilliseconds / 1000});
                }
            } else if (which == 1) {
                const int channels = frame->ch_layout.nb_channels;
                const bool planar = frame->format == AV_SAMPLE_FMT_FLTP;
                if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT) {
                    for (int j = 0; j < frame->nb_samples; ++j) {
                        double value = 0;
                        for (int c = 0; c < channels; ++c) {
                            value += planar ? reinterpret_cast<const float*>(frame->extended_data[c])[j]
                                            : reinterpret_cast<const float*>(frame->data[0])[j * channels + c];
                        }
                        value /= channels;
                        const double at = time + static_cast<double>(j) / frame->sample_rate;
                        if (std::fabs(value) > loud) {
                            // A beep starts after a pause longer than its gaps.
                            if (at - lastLoud > 0.3) result.beeps.push_back(at);
                            lastLoud = at;
                        }
                    }
                } else {
                    result.error = "unexpected sample format";
                }
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(input, packet) >= 0) {
        const int which = packet->stream_index == video ? 0 : packet->stream_index == audio ? 1 : -1;
        if (which >= 0 && avcodec_send_packet(decoders[which], packet) >= 0) take(which);
        av_packet_unref(packet);
    }
    for (int which : {0, 1}) {
        avcodec_send_packet(decoders[which], nullptr);
        take(which);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    for (AVCodecContext*& decoder : decoders) avcodec_free_context(&decoder);
    avformat_close_input(&input);

    // One flash: the lit pictures close together; each tells the onset.
    for (size_t i = 0; i < lit.size();) {
        size_t end = i + 1;
        while (end < lit.size() && lit[end].time - lit[end - 1].time < 0.6) ++end;
        double sum = 0;
        for (size_t k = i; k < end; ++k) sum += lit[k].time - lit[k].since;
        result.flashes.push_back(sum / static_cast<double>(end - i));
        i = end;
    }
    return result;
}

AvSync PairOnsets(const AvOnsets& onsets) {
    const std::vector<double>& f = onsets.flashes;
    const std::vector<double>& b = onsets.beeps;
    auto median = [](std::vector<double> values) {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    // Every flash-beep difference is a candidate for the offset; the one that
    // pairs the most flashes, and of those the least spread, wins.
    AvSync best;
    double bestSpread = 1e9;
    for (double fi : f) {
        for (double bj : b) {
            const double centre = bj - fi;
            AvSync sync;
            std::vector<double> times;
            for (double flash : f) {
                double nearest = 1e9;
                for (double beep : b) {
                    if (std::fabs(beep - flash - centre) < std::fabs(nearest - flash - centre)) nearest = beep;
                }
                if (std::fabs(nearest - flash - centre) < kPairWindow) {
                    sync.offsets.push_back(nearest - flash);
                    times.push_back(flash);
                }
            }
            sync.pairs = sync.offsets.size();
            if (sync.pairs < best.pairs) continue;
            sync.medianOffset = median(sync.offsets);
            std::vector<double> deviations;
            for (double o : sync.offsets) {
                deviations.push_back(std::fabs(o - sync.medianOffset));
                sync.largestOffset = std::max(sync.largestOffset, std::fabs(o));
            }
            const double spread = median(deviations);
            if (sync.pairs == best.pairs && spread >= bestSpread) continue;
            // Least squares over the flashes' times.
            double mt = 0, mo = 0;
            for (size_t k = 0; k < times.size(); ++k) {
                mt += times[k];
                mo += sync.offsets[k];
            }
            mt /= static_cast<double>(times.size());
            mo /= static_cast<double>(times.size());
            double stt = 0, sto = 0;
            for (size_t k = 0; k < times.size(); ++k) {
                stt += (times[k] - mt) * (times[k] - mt);
                sto += (times[k] - mt) * (sync.offsets[k] - mo);
            }
            sync.driftPerMinute = stt > 0 ? sto / stt * 60 : 0;
            best = sync;
            bestSpread = spread;
        }
    }
    return best;
}

std::vector<double> FlashBeepSchedule(double first, double last) {
    static const double kIntervals[] = {1.0, 1.35, 1.15, 1.55, 1.25, 1.45, 1.1};
    std::vector<double> times;
    size_t i = 0;
    for (double t = first; t <= last; t += kIntervals[i++ % std::size(kIntervals)]) times.push_back(t);
    return times;
}

}  // namespace testsupport
