#pragma once
// The two functions the classroom looks up by name in libVidrex.so.

#define VIDREX_API __attribute__((visibility("default")))

extern "C" {
// Starts recording the desktop and one audio device into an MP4 file.
// 0 started; 1 desktop capture, 2 audio capture, 3 output file could not be
// opened; 4, 5, 6 the desktop, audio or record thread could not be started.
VIDREX_API int StartMediaRecord(const char* fileName, const char* audioDevice);
// Stops the recording; with force the queued frames are not written first.
VIDREX_API void StopMediaRecord(bool force);
}
