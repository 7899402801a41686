// Helpers the sound and call benches share: a private PulseAudio null sink
// and a median. Header-only: the benches build without the tests' helpers.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace soundbench {

// A null sink on the daemon PULSE_SERVER names (48 kHz mono), unloaded with
// the object. Its name carries `prefix`, the process id and `tag`.
class NullSink {
public:
    NullSink(const std::string& prefix, const std::string& tag)
        : name_(prefix + "_" + std::to_string(getpid()) + "_" + tag) {
        const std::string command = "pactl load-module module-null-sink sink_name=" + name_ + " rate=48000 channels=1";
        if (FILE* out = popen(command.c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, out) != nullptr && line[0] >= '0' && line[0] <= '9') module_ = std::atoi(line);
            pclose(out);
        }
    }
    ~NullSink() {
        if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
    }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    bool ok() const { return module_ >= 0; }
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    int module_ = -1;
};

// CLOCK_MONOTONIC in microseconds: the capture's time stamps' clock.
inline int64_t nowMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// A PulseAudio daemon is named (PULSE_SERVER) and answers.
inline bool pulseReachable() {
    const char* server = std::getenv("PULSE_SERVER");
    return server != nullptr && *server != '\0' && std::system("pactl info >/dev/null 2>&1") == 0;
}

// pulseReachable(), else a line saying how to run the bench.
inline bool pulseOrSay() {
    if (pulseReachable()) return true;
    std::fprintf(stderr, "no PulseAudio daemon: run under scripts/pulse.sh\n");
    return false;
}

// This program's path, to run itself as a child; empty if unknown.
inline std::string selfPath() {
    char self[4096] = {};
    return readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? std::string(self) : std::string();
}

// The middle value; of an even count, the mean of the two middle ones.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// "min / median / max" with `digits` decimals; "-" for none.
inline std::string spread(std::vector<double> v, int digits) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.*f / %.*f / %.*f", digits, v.front(), digits, median(v), digits, v.back());
    return out;
}

}  // namespace soundbench
