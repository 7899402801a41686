// Stand-ins for the two recorder modules in the program folder: the same
// exports, results a test scripts, and a log of every call. Built as the
// voice recorder, the media recorder, and a media recorder without its start.
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The voice recorder is also called from the channel's message thread.
std::mutex gMutex;
std::string gLog;
std::map<std::string, int> gResults;

[[maybe_unused]] int Result(const char* name, int otherwise) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto found = gResults.find(name);
  return found == gResults.end() ? otherwise : found->second;
}
void Log(const std::string& call) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLog += call + ";";
}
}  // namespace

// A copy of the log, valid until the next call; only the test's thread reads
// it. Not thread_local: a dlopen'd module's thread_local lives in dynamic TLS,
// which the leak checker of the sanitizer build misreads at exit when the block
// happens to sit 16 bytes past a page start, and then crashes.
EXPORT const char* RecorderCallsForTesting() {
  static std::string copy;
  std::lock_guard<std::mutex> lock(gMutex);
  copy = gLog;
  return copy.c_str();
}
EXPORT void ScriptRecorderForTesting(const char* name, int result) {
  std::lock_guard<std::mutex> lock(gMutex);
  gResults[name] = result;
}
EXPORT void ResetRecorderForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLog.clear();
  gResults.clear();
}

#if defined(VOICE_RECORDER)
EXPORT bool StartRecord(const char* fileName) {
  Log(std::string("StartRecord ") + fileName);
  return Result("StartRecord", 1) != 0;
}
EXPORT void StopRecord() { Log("StopRecord"); }
EXPORT bool IsSupportRecord() { return Result("IsSupportRecord", 1) != 0; }
EXPORT bool OpenSoundVolume(int percent) {
  Log("OpenSoundVolume " + std::to_string(percent));
  return true;
}
#else
#if !defined(NO_MEDIA_START)
// A started recording leaves its file, as the real recorder does.
EXPORT int StartMediaRecord(const char* fileName, const char* audioDevice) {
  Log(std::string("StartMediaRecord ") + fileName + " " + audioDevice);
  const int result = Result("StartMediaRecord", 0);
  if (result == 0) std::ofstream(fileName, std::ios::binary) << "video";
  return result;
}
#endif
EXPORT void StopMediaRecord(bool force) { Log(std::string("StopMediaRecord ") + (force ? "1" : "0")); }
#endif
