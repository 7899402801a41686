#pragma once
// The platform's capture inputs: which FFmpeg input format and device name
// stand for "the whole desktop" and for an audio device name.

#include "stream_clock.h"

struct AVFormatContext;

namespace vidrex {

// Makes FFmpeg's capture devices (x11grab, PulseAudio, ALSA, lavfi) known,
// once per process; false when their library could not be loaded.
bool RegisterCaptureDevices();

// Opens the whole desktop at the given rate; an FFmpeg error code (< 0) on
// failure, AVERROR(EINVAL) when there is no desktop to grab.
int OpenDesktopInput(AVFormatContext** input, int framesPerSecond);

// Opens the audio device with the given name; an FFmpeg error code on failure.
int OpenAudioInput(AVFormatContext** input, const char* deviceName);

// The clock an opened input stamps its packets with.
StampClock StampClockOf(const AVFormatContext* input);

}  // namespace vidrex
