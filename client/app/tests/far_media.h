#pragma once
// What a lesson's far side sounds and looks like on this machine: a sink's
// monitor recorded and searched for a tone, a panel's pixels compared.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lesson_machine.h"

namespace clienttest {

constexpr int kSinkRate = 48000;

inline double Goertzel(const std::vector<int16_t>& s, double hz) {
    const double c = 2 * std::cos(2 * M_PI * hz / kSinkRate);
    double s1 = 0, s2 = 0;
    for (int16_t x : s) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// `seconds` of the sink's monitor, the first tenth dropped (the recording's
// own start); empty when less than half came.
inline std::vector<int16_t> RecordSink(const std::string& sink, double seconds) {
    const size_t bytes = static_cast<size_t>(seconds * kSinkRate) * 2;
    const std::string raw = Output("parec -d " + sink + ".monitor --rate 48000 --channels 1 --format s16le --raw "
                                   "--latency-msec 20 2>/dev/null | head -c " + std::to_string(bytes));
    if (raw.size() < bytes / 2) return {};
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() / 10));
    return s;
}

inline int Peak(const std::vector<int16_t>& s) {
    int peak = 0;
    for (int16_t x : s) peak = std::max(peak, std::abs(static_cast<int>(x)));
    return peak;
}

// "" when the far tone (within 5 Hz) stands out of 2 s of the sink's
// monitor, else why not.
inline std::string FarToneIn(const std::string& sink, double far, double own) {
    const std::vector<int16_t> s = RecordSink(sink, 2);
    if (s.empty()) return "too little recorded";
    const int peak = Peak(s);
    if (peak < 500) return "near silence: peak " + std::to_string(peak);
    double farPower = 0, other = 0;
    for (double d : {-5.0, 0.0, 5.0}) farPower = std::max(farPower, Goertzel(s, far + d));
    for (double f : {own, 300.0, 550.0, 1000.0, 1500.0}) other = std::max(other, Goertzel(s, f));
    if (farPower < 20 * other)
        return "far tone power " + std::to_string(farPower) + ", strongest other " + std::to_string(other);
    return "";
}

// A lesson machine's sound on the test run's daemon: a null sink that is its
// speaker, and one whose monitor is its microphone, with a tone of its own
// playing into it. Unloaded with the object.
class MachineSound {
public:
    MachineSound(const std::string& tag, int tone)
        : speaker_(tag + "_ear"), mouth_(tag + "_mouth"), tone_(tone) {
        for (const std::string& module :
             {"module-null-sink sink_name=" + speaker_, "module-null-sink sink_name=" + mouth_,
              "module-sine sink=" + mouth_ + " frequency=" + std::to_string(tone)}) {
            std::string id = Command("pactl load-module " + module + " 2>/dev/null");
            while (!id.empty() && id.back() == '\n') id.pop_back();
            if (id.empty()) {
                failed_ = "pactl load-module " + module;
                return;
            }
            modules_.push_back(id);
        }
    }
    ~MachineSound() {
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) Command("pactl unload-module " + *it + " 2>&1");
    }
    MachineSound(const MachineSound&) = delete;
    MachineSound& operator=(const MachineSound&) = delete;

    // "" when every module loaded, else the one that did not.
    const std::string& failed() const { return failed_; }
    const std::string& speaker() const { return speaker_; }
    std::string microphone() const { return mouth_ + ".monitor"; }
    int tone() const { return tone_; }

private:
    std::string speaker_, mouth_;
    int tone_;
    std::vector<std::string> modules_;
    std::string failed_;
};

inline std::string PanelPixels(const Frame& f, const Box& b) {
    std::string out;
    for (int y = b.top; y < b.bottom; ++y)
        out.append(reinterpret_cast<const char*>(f.at(b.left, y)), static_cast<size_t>(b.right - b.left) * 3);
    return out;
}

}  // namespace clienttest
