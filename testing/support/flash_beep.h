#pragma once
// Sound and picture in step, for recordings of the desktop with sound: a small
// window that lights up at the instants a PulseAudio sink plays a beep, and
// the reading back of a recorded file (flash and beep onsets, paired).
//
// Where the system allows it, the stimulus's threads run with a real-time
// priority, so that a busy machine does not move its instants.
//
// The window does not only flash: for 400 ms after a beep's start it shows
// the time since then as its grey level (255 at the start, one level down
// every 2 ms), so a picture taken at any moment of the flash tells when the
// flash began, finer than the pictures' spacing; and a desktop grab that
// falls behind by a few pictures still sees every flash.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FlashBeep {
public:
    // The window's place and size on the screen, in pixels.
    static constexpr int kWindowSize = 160;
    // The grey level falls from 255 by kRampLevels over the ramp.
    static constexpr int kRampMilliseconds = 400;
    static constexpr int kRampLevels = 200;
    static constexpr int kBeepMilliseconds = 100;
    static constexpr int kBeepHz = 1000;
    static constexpr double kBeepAmplitude = 0.5;

    FlashBeep();
    ~FlashBeep();
    FlashBeep(const FlashBeep&) = delete;
    FlashBeep& operator=(const FlashBeep&) = delete;

    // Shows the dark window on $DISPLAY and starts playing silence into the
    // sink (PULSE_SERVER's, or the default when empty).
    bool open(const std::string& sink, std::string* error);
    // Beeps and flashes at these seconds after the call; returns after the
    // last flash has ended.
    bool play(const std::vector<double>& seconds, std::string* error);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Onsets, seconds on the file's time line.
struct AvOnsets {
    std::vector<double> flashes;
    std::vector<double> beeps;
    std::string error;  // empty when the file was read
};

// Reads the file's first video stream (the window at the top left corner of a
// screen scaled by `scale`, 0.5 for 1920x1080 recorded at 960x540) and its
// first audio stream.
AvOnsets ReadOnsets(const std::string& file, double scale);

struct AvSync {
    size_t pairs = 0;
    std::vector<double> offsets;  // beep - flash, seconds, one per pair
    double medianOffset = 0;
    double largestOffset = 0;     // largest |offset|
    double driftPerMinute = 0;    // slope of the offsets over the flashes' times, s/min
};

// Pairs each flash with a beep. The intervals between events differ on
// purpose, so only the true offset pairs (nearly) every flash with offsets
// that agree; a flash or beep that went missing costs only its own pair.
AvSync PairOnsets(const AvOnsets& onsets);

// Event times (seconds) with differing intervals, from `first` to at most `last`.
std::vector<double> FlashBeepSchedule(double first, double last);

}  // namespace testsupport
