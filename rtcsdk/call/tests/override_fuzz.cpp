// Feeds outside bytes to a call context as its parameter override file: the
// file is read and parsed at construction and each member reaches a cell, a
// bound handler or the fallback keys, on a real engine context.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "call_context.h"
#include "engine_test_support.h"
#include "rtc_context.h"

namespace {

// One folder for the process, removed at exit.
class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/override_fuzz.XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~Folder() {
        if (path_.empty()) return;
        std::remove(file().c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file() const { return path_ + "/" + orvex::rtc::kOverrideFileName; }

private:
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    if (folder.path().empty()) return 0;
    std::FILE* out = std::fopen(folder.file().c_str(), "wb");
    if (!out) return 0;
    if (size) std::fwrite(data, 1, size, out);
    std::fclose(out);

    orvex::rtc::RtcEngineContextEx record;
    record.appId = "fuzz";
    orvex::rtc::RtcContext engine(nullptr, record, enginetest::silentWatcher());
    {
        orvex::rtc::CallContext call(&engine, folder.path());
        orvex::commons::cjson::JsonWrapper answer;
        engine.parameterRegistry()->getParameters(
            R"(["rtc.channel_profile","rtc.video.profile","rtc.lastmile_test","rtc.call_id"])", answer);
        (void)answer.toString(false);
    }
    // What the file left for owners that never came.
    (void)engine.parameterRegistry()->pendingValues().toString(false);
    return 0;
}
