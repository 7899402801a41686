#pragma once
// orvexrtc's two entry points for the wrapper's unit tests: a recording
// engine whose parameter interfaces, device managers and collections write
// what they are asked into one ordered list, with scripted device lists and
// counts, and a thread of the fake's own that raises handler events.
// Control calls: any thread.
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc_event_handler.h"

namespace fakertc {

enum class Kind { kCamera, kMicrophone, kSpeaker };
using DeviceList = std::vector<std::pair<std::string, std::string>>;  // {name, id}

// Forgets the calls and every script; engines still alive stay.
void Reset();
// In order, e.g. "createOrvexRtcEngine", "getOrvexRtcEngineVersion",
// "initialize 9d2c...", "enableVideo", "setChannelProfile 0",
// "setVideoProfile 20 1", "joinChannel <key>|<channel>|<info>|<uid>" (null as "(null)"),
// "setupLocalVideo <view %p> 2 0", "param.setProfile <text> 1",
// "param.setParameters <text>", "param.setObject <key> <value>",
// "param.setBool <key> 0", "param.release", "audio.setRecordingDevice <id>",
// "audio.startRecordingDeviceTest 300", "video.setDevice <id>",
// "video.startDeviceTest", "audio.release", "video.release",
// "collection.release", "engine.release".
std::vector<std::string> Calls();
// The calls that begin with prefix.
std::vector<std::string> CallsStartingWith(const std::string& prefix);

// The devices a collection of that kind lists; an empty list gives no
// collection at all. A count set here replaces the list's own.
void SetDevices(Kind kind, const DeviceList& devices);
void SetCount(Kind kind, int count);

// Engines, managers, collections and parameter interfaces not yet released.
int LiveObjects();
// The thread that released an engine last.
std::thread::id EngineReleaseThread();

// Runs raise with the handler the newest engine was first initialised with,
// on a thread of the fake's own, and returns once it ran. False without one.
bool Raise(const std::function<void(orvex::rtc::IRtcEngineEventHandler&)>& raise);

}  // namespace fakertc
