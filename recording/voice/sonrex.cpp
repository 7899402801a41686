/*
 * Exports the recorder and the volume control as C functions. Each call holds one mutex from start
 * to finish, so a slow start or probe delays a stop from another thread.
 */
#include "sonrex.h"

#include <mutex>

#include "sound_volume.h"
#include "voice_recorder.h"

namespace {

// The exports run one at a time: a start, stop or probe never overlaps another.
std::mutex g_exportsMutex;

}  // namespace

extern "C" bool StartRecord(const char* fileName) {
    std::lock_guard<std::mutex> lock(g_exportsMutex);
    return sonrex::VoiceRecorderStart(sonrex::ControlBlock(true), fileName);
}

extern "C" void StopRecord() {
    std::lock_guard<std::mutex> lock(g_exportsMutex);
    // A null block means there is nothing to stop. Otherwise the recorder is stopped before its
    // block is freed.
    if (sonrex::RecorderThreads* block = sonrex::ControlBlock(false)) {
        sonrex::VoiceRecorderStop(block);
        sonrex::FreeControlBlock();
    }
}

extern "C" bool IsSupportRecord() {
    std::lock_guard<std::mutex> lock(g_exportsMutex);
    sonrex::ControlBlock(true);
    sonrex::DeviceFormat ignored;
    // The speakers are not probed when the microphone already failed.
    return sonrex::GetSampleAndSize(audio::Flow::kCapture, &ignored) &&
           sonrex::GetSampleAndSize(audio::Flow::kRender, &ignored);
}

extern "C" bool OpenSoundVolume(int percent) {
    std::lock_guard<std::mutex> lock(g_exportsMutex);
    const bool result = sonrex::OpenSoundVolumeImpl(percent);
    sonrex::ControlBlock(true);
    return result;
}
