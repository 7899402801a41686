#pragma once
// The four functions the classroom looks up by name in libSonrex.so.

#define SONREX_API __attribute__((visibility("default")))

extern "C" {
// Starts recording the sound card and the microphone into
// <data folder>/TaviraData/<fileName> as MP3, appending to the file. False
// when either device cannot be opened or the name is not one file name.
SONREX_API bool StartRecord(const char* fileName);
// Stops a recording; does nothing before the first start.
SONREX_API void StopRecord();
// True when both devices can be opened; a failure ends a running recording.
SONREX_API bool IsSupportRecord();
// Unmutes the microphone and the speakers, sets both to `percent` (0..100)
// and raises the microphone boost; true when every step succeeded.
SONREX_API bool OpenSoundVolume(int percent);
}
