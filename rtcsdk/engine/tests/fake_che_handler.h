#pragma once
// The "che." owner the media engine would be, for tests of the device
// managers.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json_wrapper.h"
#include "parameter_registry.h"

namespace enginetest {

// Registers "che." and answers reads from `answers` (key -> JSON text); a
// key not in the table is refused. Every set is recorded.
class FakeCheHandler final : public orvex::rtc::IRtcParameter {
public:
    explicit FakeCheHandler(orvex::rtc::ParameterRegistry& registry) : registry_(registry) {
        registry_.registerParameter("che.", this);
    }
    ~FakeCheHandler() { registry_.unregisterParameter("che."); }
    FakeCheHandler(const FakeCheHandler&) = delete;
    FakeCheHandler& operator=(const FakeCheHandler&) = delete;

    int setValue(const std::string& key, const orvex::commons::cjson::JsonWrapper& value, bool&) override {
        sets.emplace_back(key, value.toString(false));
        return 0;
    }
    int getValue(const std::string& key, const char*, orvex::commons::cjson::JsonWrapper& value) override {
        auto it = answers.find(key);
        if (it == answers.end()) return -1;
        value.parse(it->second.c_str());
        return value.isValid() ? 0 : -1;
    }

    std::map<std::string, std::string> answers = {
        {"che.audio.enum_playback", R"([[0,"spk-1","Speakers"],[1,"hdmi-1","HDMI"]])"},
        {"che.audio.enum_recording", R"([[0,"mic-1","Microphone"]])"},
        {"che.audio.get_playback_device", R"("spk-1")"},
        {"che.audio.get_recording_device", R"("mic-1")"},
        {"che.audio.output.volume", "200"},
        {"che.audio.input.volume", "100"},
        {"che.video.local.enum_camera", R"([[0,"cam-1","Camera"]])"},
        {"che.video.local.get_camera_id", R"("cam-1")"},
    };
    std::vector<std::pair<std::string, std::string>> sets;

private:
    orvex::rtc::ParameterRegistry& registry_;
};

}  // namespace enginetest
