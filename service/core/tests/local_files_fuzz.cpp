// Reads arbitrary bytes as the two files the library keeps beside the user's
// data: config.json (address, channels and base64 credentials) and a lesson's
// slide cache. What either writes back must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "file.h"
#include "login_config.h"
#include "slide_local_cache.h"
#include "test_support.h"
#include "websocket_log.h"
#include "file_testing.h"
#include "login_config_testing.h"
#include "websocket_log_testing.h"

namespace {

struct Setup {
    testsupport::TempDir folder;
    Setup() {
        FileTesting::setCurPath(folder.path());
        WebSocketLogTesting::reopen();
    }
};

struct Settings {
    std::string name, psw;
    int level, direct;
    unsigned channels;
};

Settings loadSettings() {
    LoginConfigTesting::reset();
    volatile size_t sink = 0;
    for (const char* c = LoginConfig::getHostUrl(); *c; ++c) sink = sink + *c;
    Settings s{LoginConfig::getUserName(), LoginConfig::getUserPsw(), LoginConfig::getLevel(),
               LoginConfig::getDirect(), LoginConfig::getAudioChannelNum()};
    for (unsigned i = 0; i <= s.channels; ++i)
        for (const char* c = LoginConfig::getAudioChannelAt(i); *c; ++c) sink = sink + *c;
    char small[7];
    LoginConfig::getAudioChannelsAsString(small, sizeof(small));
    for (const char* c = small; c < small + sizeof(small) && *c; ++c) sink = sink + *c;
    return s;
}

void readConfig(const Setup& setup, const std::string& text) {
    const std::string path = setup.folder.file("config.json");
    testsupport::writeFile(path, text);
    const Settings first = loadSettings();
    if (testsupport::readFile(path) == text) return;
    // The file was repaired: the credentials, level and flag the user had stay.
    const Settings again = loadSettings();
    if (again.name != first.name || again.psw != first.psw || again.level != first.level ||
        again.direct != first.direct)
        std::abort();
}

void readSlideCache(const Setup& setup, const std::string& text) {
    const std::string path = setup.folder.file("lesson.slide");
    testsupport::writeFile(path, text);
    std::string written;
    {
        SlideLocalCache cache;
        cache.setPath(path);
        cache.load();
        written = cache.serialize();
        std::string ids;
        cache.getTeacherDocIds(ids);
        cache.firstAddr(ids);
        cache.getAddrByPos(ids, 0);
    }  // saved here
    if (testsupport::readFile(path) != written) std::abort();
    SlideLocalCache reread;
    reread.setPath(path);
    reread.load();
    if (reread.serialize() != written) std::abort();
    reread.setPath("");  // nothing more to save
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const std::string text(reinterpret_cast<const char*>(data), size);
    readConfig(setup, text);
    readSlideCache(setup, text);
    return 0;
}
