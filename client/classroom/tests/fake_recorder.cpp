// A voice recorder module for the classroom's tests: it writes each call it
// gets into a log the test reads through the same module handle.
#include <string>

namespace {
std::string gLog;
}

extern "C" {

__attribute__((visibility("default"))) void StopRecord() { gLog += "StopRecord;"; }
__attribute__((visibility("default"))) bool OpenSoundVolume(int volume) {
  gLog += "OpenSoundVolume " + std::to_string(volume) + ";";
  return true;
}
__attribute__((visibility("default"))) const char* RecorderCallsForTesting() { return gLog.c_str(); }

}  // extern "C"
