#pragma once
// The threads that carry a call's sound in real time (capture, encoding,
// playout, and the sound server connections behind them) must not wait for
// a busy machine's other work: a capture thread held up for a few hundred
// milliseconds loses what it should have taken, and the far side hears the
// hole and then a longer delay. They run at a low real-time priority, below
// the sound server's own, else at a raised nice level.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace media {

constexpr int kSoundThreadRealtimePriority = 5;
constexpr int kSoundThreadNice = -11;

enum class SoundThreadPriority { kNormal, kRaisedNice, kRealtime };

// Raises the calling thread only; children it forks start at normal priority.
inline SoundThreadPriority raiseSoundThread() {
    sched_param param{};
    param.sched_priority = kSoundThreadRealtimePriority;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return SoundThreadPriority::kRealtime;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kSoundThreadNice) == 0) {
        return SoundThreadPriority::kRaisedNice;
    }
    return SoundThreadPriority::kNormal;
}

}  // namespace media
