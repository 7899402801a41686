// Drives libVidrex.so the way the classroom does: loaded by file name from the
// program's folder, its two functions looked up by name. Each argument group
// is one step, run in order:
//   start FILE DEVICE   prints "start <result>"
//   stop 0|1            prints "stop"
//   wait MS             lets the recording run
//   mapped NAME         prints "mapped yes" or "mapped no": whether a file
//                       whose name starts with NAME is mapped in the process
// The service log is written at info level beside the program.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "websocket_log.h"

namespace {

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    const std::string exe(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.find_last_of('/') + 1);
}

bool Mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return true;
    }
    return false;
}

int Usage() {
    std::fprintf(stderr, "usage: vidrex_probe {start FILE DEVICE | stop 0|1 | wait MS | mapped NAME}...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    SetLogLevle(WEBSOCKET_LEVEL_INFO);
    void* library = ::dlopen((ProgramFolder() + "libVidrex.so").c_str(), RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load libVidrex.so: %s\n", ::dlerror());
        return 1;
    }
    using StartFn = int (*)(const char*, const char*);
    using StopFn = void (*)(bool);
    auto start = reinterpret_cast<StartFn>(::dlsym(library, "StartMediaRecord"));
    auto stop = reinterpret_cast<StopFn>(::dlsym(library, "StopMediaRecord"));
    if (start == nullptr || stop == nullptr) {
        std::fprintf(stderr, "libVidrex.so lacks an export\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "start" && i + 2 < argc) {
            std::printf("start %d\n", start(argv[i + 1], argv[i + 2]));
            i += 2;
        } else if (step == "stop" && i + 1 < argc) {
            stop(std::strcmp(argv[++i], "0") != 0);
            std::printf("stop\n");
        } else if (step == "mapped" && i + 1 < argc) {
            std::printf("mapped %s\n", Mapped(argv[++i]) ? "yes" : "no");
        } else if (step == "wait" && i + 1 < argc) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[++i])));
        } else {
            return Usage();
        }
        std::fflush(stdout);
    }
    // The library stays loaded, as in the client.
    return 0;
}
