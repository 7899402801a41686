// The camera chain (source element, decoding, conversion, scaling, rate) with
// GStreamer's synthetic sources in place of the camera, and the answers for
// nodes that are no cameras.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_helpers.h"
#include "test_support.h"
#include "video_capture.h"

namespace {

using audiotest::waitFor;

// GLib locks with futexes of its own, which ThreadSanitizer does not see: the
// frames GStreamer hands between its threads would look like races.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "GStreamer's threads synchronise through GLib, unseen by TSan"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// "countedtestsrc": videotestsrc that counts its live instances, to see a
// capture's pipeline freed and not merely stopped.
std::atomic<int> liveSources{0};
GObjectFinalizeFunc parentFinalize = nullptr;

void countedFinalize(GObject* object) {
    --liveSources;
    parentFinalize(object);
}

bool registerCountedSource() {
    static const bool registered = [] {
        gst_init(nullptr, nullptr);
        GstElementFactory* factory = gst_element_factory_find("videotestsrc");
        if (!factory) return false;
        auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
        gst_object_unref(factory);
        if (!loaded) return false;
        const GType parent = gst_element_factory_get_element_type(loaded);
        gst_object_unref(loaded);
        GTypeQuery query;
        g_type_query(parent, &query);
        const GType type = g_type_register_static_simple(
            parent, "CountedTestSrc", query.class_size,
            [](gpointer klass, gpointer) {
                GObjectClass* objectClass = G_OBJECT_CLASS(klass);
                parentFinalize = objectClass->finalize;
                objectClass->finalize = countedFinalize;
            },
            query.instance_size, [](GTypeInstance*, gpointer) { ++liveSources; }, GTypeFlags(0));
        return gst_element_register(nullptr, "countedtestsrc", GST_RANK_NONE, type) != FALSE;
    }();
    return registered;
}

struct Seen {
    int width = 0, height = 0;
    int y = 0, u = 0, v = 0;  // the centre pixel
    bool stridesFit = false;
    int64_t timeUs = 0;
};

class Frames {
public:
    media::VideoCapture::FrameSink sink() {
        return [this](const media::I420Frame& f) {
            Seen s;
            s.width = f.width;
            s.height = f.height;
            s.y = f.y[(f.height / 2) * f.stride_y + f.width / 2];
            s.u = f.u[(f.height / 4) * f.stride_u + f.width / 4];
            s.v = f.v[(f.height / 4) * f.stride_v + f.width / 4];
            s.stridesFit = f.stride_y >= f.width && f.stride_u >= f.width / 2 && f.stride_v >= f.width / 2;
            s.timeUs = f.capture_time_us;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(s);
        };
    }
    std::vector<Seen> copy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t count() { return copy().size(); }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

struct ChainCase {
    const char* name;
    const char* source;
    int width, height, fps;
};

// Red, so that swapped or misplaced planes show: I420 red is about Y 81, U 90, V 240.
const ChainCase kChains[] = {
    {"raw YUY2 scaled down, rate halved",
     "videotestsrc is-live=true pattern=red ! video/x-raw,format=YUY2,width=640,height=360,framerate=30/1", 320, 240,
     15},
    {"MJPEG scaled up, frames repeated",
     "videotestsrc is-live=true pattern=red ! video/x-raw,width=160,height=120,framerate=10/1 ! jpegenc", 176, 144,
     20},
    {"raw I420 as asked", "videotestsrc is-live=true pattern=red ! video/x-raw,format=I420", 320, 240, 30},
    {"RGB converted", "videotestsrc is-live=true pattern=red ! video/x-raw,format=RGBx,framerate=25/1", 64, 48, 25},
};

TEST(VideoCaptureChain, ConvertsScalesAndKeepsTheRate) {
    SKIP_UNDER_TSAN();
    for (const ChainCase& c : kChains) {
        SCOPED_TRACE(c.name);
        Frames frames;
        media::VideoCapture capture(frames.sink());
        capture.setSource(c.source);
        capture.setStartTimeoutMs(30000);
        ASSERT_EQ(capture.start("", c.width, c.height, c.fps), 0) << capture.why();
        EXPECT_TRUE(capture.running());
        const size_t want = static_cast<size_t>(c.fps) + 1;
        ASSERT_TRUE(waitFor([&] { return frames.count() >= want; }));
        capture.stop();
        EXPECT_FALSE(capture.running());

        const std::vector<Seen> seen = frames.copy();
        for (const Seen& s : seen) {
            ASSERT_EQ(s.width, c.width);
            ASSERT_EQ(s.height, c.height);
            ASSERT_TRUE(s.stridesFit);
            ASSERT_NEAR(s.y, 81, 12);
            ASSERT_NEAR(s.u, 90, 12);
            ASSERT_NEAR(s.v, 240, 12);
        }
        // The rate from the frames' capture times, which a loaded machine's
        // late delivery does not move; the median ignores a frame dropped under load.
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < seen.size(); ++i) gaps.push_back(seen[i].timeUs - seen[i - 1].timeUs);
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        EXPECT_NEAR(gaps[gaps.size() / 2], 1e6 / c.fps, 1e6 / c.fps * 0.1);
    }
}

struct FailCase {
    const char* name;
    const char* device;
    const char* source;
};

const FailCase kFailures[] = {
    {"missing node", "/dev/video-none", ""},
    {"not a camera", "/dev/null", ""},
    {"refuses every format", "", "audiotestsrc is-live=true"},
    {"ends before a frame", "", "videotestsrc is-live=true num-buffers=0"},
};

TEST(VideoCaptureChain, CamerasThatCannotStartFailWithoutFrames) {
    SKIP_UNDER_TSAN();
    for (const FailCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        Frames frames;
        media::VideoCapture capture(frames.sink());
        capture.setSource(c.source);
        capture.setStartTimeoutMs(30000);
        EXPECT_EQ(capture.start(c.device, 320, 240, 15), media::kCaptureFailed);
        EXPECT_FALSE(capture.why().empty());
        EXPECT_FALSE(capture.running());
        EXPECT_EQ(frames.count(), 0u);
    }
}

// Each start builds a pipeline; a stop, or a start that fails, frees it (its
// elements, their pools and threads), lesson after lesson.
TEST(VideoCaptureChain, EveryStopFreesThePipelineItsStartMade) {
    SKIP_UNDER_TSAN();
    ASSERT_TRUE(registerCountedSource());
    Frames frames;
    media::VideoCapture capture(frames.sink());
    capture.setStartTimeoutMs(30000);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        capture.setSource("countedtestsrc is-live=true");
        ASSERT_EQ(capture.start("", 160, 120, 15), 0) << capture.why();
        EXPECT_EQ(liveSources.load(), 1);
        capture.stop();
        // GStreamer's own threads may hold the pipeline for a moment after a
        // stop (a state change finishing); kept, it would stay.
        EXPECT_TRUE(waitFor([] { return liveSources == 0; })) << liveSources << " sources alive";
        capture.setSource("countedtestsrc is-live=true num-buffers=0");
        EXPECT_EQ(capture.start("", 160, 120, 15), media::kCaptureFailed);
        EXPECT_TRUE(waitFor([] { return liveSources == 0; })) << liveSources << " sources alive";
    }
}

// A camera the test unplugs: raw I420 pictures written into a pipe the
// capture reads; closing the pipe's end is the camera going away. The test
// decides when, so the capture has started and delivered before it goes.
class PipeCamera {
public:
    PipeCamera() : path_(dir_.file("camera")) {
        if (mkfifo(path_.c_str(), 0600) == 0) writer_ = std::thread([this] { write(); });
    }
    ~PipeCamera() { unplug(); }
    std::string source() const {
        return "filesrc location=\"" + path_ + "\" ! rawvideoparse format=i420 width=160 height=120 framerate=30/1";
    }
    void unplug() {
        unplugged_ = true;
        if (writer_.joinable()) writer_.join();
    }

private:
    void write() {
        // Opened without blocking, so an unplug before the capture opens its end still ends here.
        int fd = -1;
        while (!unplugged_ && (fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::vector<uint8_t> picture(160 * 120 * 3 / 2, 128);
        size_t at = 0;
        while (!unplugged_) {
            pollfd out{fd, POLLOUT, 0};
            if (poll(&out, 1, 50) <= 0) continue;
            const ssize_t n = ::write(fd, picture.data() + at, picture.size() - at);
            // No reader: GStreamer opens and closes a source once to ask whether
            // it can seek, then opens it again; the end kept open lets it in.
            if (n < 0 && errno == EPIPE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (n < 0 && errno != EAGAIN && errno != EPIPE) break;
            if (n > 0) at = (at + static_cast<size_t>(n)) % picture.size();
        }
        if (fd >= 0) close(fd);
    }

    testsupport::TempDir dir_;
    std::string path_;
    std::atomic<bool> unplugged_{false};
    std::thread writer_;
};

TEST(VideoCaptureChain, ACameraThatGoesAwayIsReportedAndAStopEndsTheCallbacks) {
    SKIP_UNDER_TSAN();
    std::signal(SIGPIPE, SIG_IGN);  // the writer outlives its readers
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    std::atomic<int> count{0};
    media::VideoCapture capture([&](const media::I420Frame&) {
        if (stopped) ++afterStop;
        ++count;
    });
    std::mutex mutex;
    std::vector<std::string> errors;
    capture.setErrorSink([&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(why);
    });
    // Pictures until the camera is unplugged, then the source ends.
    PipeCamera camera;
    capture.setSource(camera.source());
    capture.setStartTimeoutMs(30000);
    ASSERT_EQ(capture.start("", 160, 120, 30), 0) << capture.why();
    ASSERT_TRUE(waitFor([&] { return count > 0; }));
    camera.unplug();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !errors.empty();
    }));
    EXPECT_FALSE(capture.running());
    EXPECT_GT(count.load(), 0);
    capture.stop();

    // A restart of the same object runs; a stop from another thread ends it with no callback after it.
    capture.setSource("videotestsrc is-live=true ! video/x-raw,framerate=30/1");
    ASSERT_EQ(capture.start("", 160, 120, 30), 0) << capture.why();
    const int before = count;
    ASSERT_TRUE(waitFor([&] { return count > before + 5; }));
    capture.stop();
    stopped = true;
    const int atStop = count;
    capture.stop();
    EXPECT_EQ(afterStop.load(), 0);
    EXPECT_EQ(count.load(), atStop);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
