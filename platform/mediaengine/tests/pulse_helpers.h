#pragma once
// What the tests against the run's PulseAudio daemon (scripts/pulse.sh)
// share: modules of their own (other tests use the daemon at the same time),
// recording a sink with parec, and recording a source on a time line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "audio_capture.h"
#include "audio_helpers.h"
#include "sound_timeline.h"

namespace audiotest {

inline bool haveDaemon() {
    const char* server = std::getenv("PULSE_SERVER");
    return server != nullptr && *server != '\0' && std::system("pactl info >/dev/null 2>&1") == 0;
}

#define REQUIRE_PULSE()                                                                        \
    if (!haveDaemon()) GTEST_SKIP() << "no PulseAudio daemon (PULSE_SERVER unset or not answering); " \
                                       "run under scripts/pulse.sh"

// One loaded module ("module-null-sink sink_name=x"), unloaded when the object goes.
class PulseModule {
public:
    explicit PulseModule(std::string arguments) : arguments_(std::move(arguments)) { load(); }
    ~PulseModule() { unload(); }
    PulseModule(const PulseModule&) = delete;
    PulseModule& operator=(const PulseModule&) = delete;

    bool load() {
        unload();
        if (FILE* out = popen(("pactl load-module " + arguments_).c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, out) != nullptr && line[0] >= '0' && line[0] <= '9') {
                module_ = std::atoi(line);
            }
            pclose(out);
        }
        return ok();
    }
    void unload() {
        if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
        module_ = -1;
    }
    bool ok() const { return module_ >= 0; }

private:
    std::string arguments_;
    int module_ = -1;
};

inline std::string privateName(const std::string& tag) {
    return "engine_test_" + std::to_string(getpid()) + (tag.empty() ? "" : "_" + tag);
}

// A null sink of the test's own; its monitor is a source.
class PrivateSink : public PulseModule {
public:
    explicit PrivateSink(const std::string& tag = "")
        : PulseModule("module-null-sink sink_name=" + privateName(tag)), name_(privateName(tag)) {}
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
};

// A null sink of the test's own with a sine played into it: its monitor is
// a source with a tone that keeps real time.
class ToneSink {
public:
    ToneSink(const std::string& tag, int hz)
        : sink_(tag), sine_("module-sine sink=" + sink_.name() + " frequency=" + std::to_string(hz)) {}
    bool ok() const { return sink_.ok() && sine_.ok(); }
    std::string source() const { return sink_.monitor(); }

private:
    PrivateSink sink_;
    PulseModule sine_;
};

// `seconds` of 48 kHz mono from the sink's monitor, read with parec.
inline std::vector<int16_t> recordSink(const std::string& sink, double seconds) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const std::string device = sink + ".monitor";
        execlp("parec", "parec", "-d", device.c_str(), "--format=s16le", "--rate=48000", "--channels=1", "--raw",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    const size_t want = static_cast<size_t>(seconds * kRate) * 2;
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (bytes.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    kill(pid, SIGTERM);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return samples;
}

inline int64_t nowMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// A source recorded on the monotonic clock (testing/support).
using Timeline = testsupport::SoundTimeline;

inline double energy(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return sum;
}

inline double rms(const std::vector<int16_t>& samples) {
    return samples.empty() ? 0 : std::sqrt(energy(samples) / static_cast<double>(samples.size()));
}

}  // namespace audiotest
