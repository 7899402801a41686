// Images from outside (slides, avatars) are decoded here, on one worker thread
// of the process, never on a window's thread: a large image takes seconds and
// the window would freeze meanwhile.
#pragma once

#include <functional>

namespace lmimage {

// Runs job on the decoder thread, after the jobs given before it. The job
// hands its result to its window by posting; it must not wait for a window
// thread. Jobs still queued when the process ends are dropped.
void Decode(std::function<void()> job);

}  // namespace lmimage
