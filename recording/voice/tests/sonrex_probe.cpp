// Drives libSonrex.so through its exports, as the classroom does: loaded by
// file name from this program's folder, functions looked up by name.
// Commands run in order and print one line each:
//   stop | start NAME | support | volume PERCENT | wait-bytes NAME BYTES
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds kWaitLimit{90};

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    const std::string exe(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.find_last_of('/') + 1);
}

std::string RecordFolder() {
    const char* appdata = std::getenv("APPDATA");
    return std::string(appdata ? appdata : "") + "/TaviraData/";
}

}  // namespace

int main(int argc, char** argv) {
    void* library = ::dlopen((ProgramFolder() + "libSonrex.so").c_str(), RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        if (command == "stop") {
            if (auto f = reinterpret_cast<void (*)()>(::dlsym(library, "StopRecord"))) f();
            std::printf("stop\n");
        } else if (command == "start" && i + 1 < argc) {
            auto f = reinterpret_cast<bool (*)(const char*)>(::dlsym(library, "StartRecord"));
            std::printf("start %d\n", f ? f(argv[++i]) : -1);
        } else if (command == "support") {
            auto f = reinterpret_cast<bool (*)()>(::dlsym(library, "IsSupportRecord"));
            std::printf("support %d\n", f ? f() : -1);
        } else if (command == "volume" && i + 1 < argc) {
            auto f = reinterpret_cast<bool (*)(int)>(::dlsym(library, "OpenSoundVolume"));
            std::printf("volume %d\n", f ? f(std::atoi(argv[++i])) : -1);
        } else if (command == "wait-bytes" && i + 2 < argc) {
            const std::string path = RecordFolder() + argv[i + 1];
            const long long bytes = std::atoll(argv[i + 2]);
            i += 2;
            const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
            struct stat st;
            bool reached = false;
            while (!reached && std::chrono::steady_clock::now() < deadline) {
                reached = ::stat(path.c_str(), &st) == 0 && st.st_size >= bytes;
                if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::printf("bytes %s\n", reached ? "reached" : "timeout");
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    // Kept loaded, as the client keeps it: its control block lives with it.
    return 0;
}
