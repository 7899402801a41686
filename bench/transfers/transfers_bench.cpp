// Downloads from the stand-in over TLS through the library's download path
// (ConnectManager::loadAudioFile: a pool worker, the transfer limits, a
// temporary name moved into place) beside the curl program fetching the same
// addresses with the same CA file. Each run alternates which of the two goes
// first; the figures are wall times from the call to the callback, and from
// starting curl to its exit. Beside curl's process time stands its own
// time_total (from its start of the transfer to its end), which leaves out the
// program's start and exit: the two bound what curl's transfer costs. The CPU
// time each side spent per download is
// printed too: with a fast client the stand-in (node) sets the pace of large
// downloads, and the CPU time shows what the client itself costs.
// That curl starts cold every time: a new process, a new connection and a
// new TLS handshake, where the library keeps its connection. Beside it stands
// a warm peer, one libcurl easy handle kept for all downloads of a size (the
// same CA file, TLS 1.2 or later, and the library's 256 KB receive buffer,
// written to a file with fwrite), timed from opening its file to closing it.
// The goal: the library's time at most the warm peer's, the median of the
// per-run ratios; those to the cold curl's time_total are for information.
//
//   transfers_bench [--peer-against-itself] [runs]        (default 5)
//
// --peer-against-itself puts a second curl in the library's place of each
// round (its time_total standing for the library's time): its per-run ratios
// are what the machine and the stand-in alone give two identical downloads.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "connect_manager.h"
#include "file.h"
#include "platform_standin.h"
#include "request_address.h"
#include "test_support.h"
#include "connect_manager_testing.h"
#include "file_testing.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLesson = "bench-lesson";

struct Size {
    const char* label;
    size_t bytes;
};
constexpr Size kSizes[] = {{"1 KB", 1024}, {"1 MB", 1 << 20}, {"50 MB", size_t{50} << 20}};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU milliseconds (user and system) of this process or of its waited-for children.
double cpuMilliseconds(int who) {
    rusage usage {};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

long long fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// One download through the library; milliseconds, or -1 when it failed.
// cpu grows by the CPU time the process spent meanwhile (the stand-in is a
// child still running, so it is not counted).
// The previous run's file is removed first, as curl's is: replacing a large
// file would otherwise add the freeing of the old one to the library's time.
double libraryRun(ConnectManager& manager, const std::string& name, size_t bytes, double& cpu,
                  std::string& path) {
    if (!path.empty()) unlink(path.c_str());
    const double cpuBefore = cpuMilliseconds(RUSAGE_SELF);
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    const auto start = Clock::now();
    manager.loadAudioFile(name.c_str(), [&](const char*, const char* local) {
        std::lock_guard<std::mutex> lock(mutex);
        path = local;
        done = true;
        wake.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!wake.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) return -1;
    const double took = millisecondsSince(start);
    cpu += cpuMilliseconds(RUSAGE_SELF) - cpuBefore;
    return fileSize(path) == static_cast<long long>(bytes) ? took : -1;
}

// Everything the child writes to the pipe until it closes it.
std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

// One download by the curl program; milliseconds of its process, or -1 when
// it failed. total is set to curl's own time_total in milliseconds.
double curlRun(const std::string& url, const std::string& caFile, const std::string& out,
               size_t bytes, double& cpu, double& total) {
    const double cpuBefore = cpuMilliseconds(RUSAGE_CHILDREN);
    std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--cacert", caFile,
                                     "--output", out, "--write-out", "%{time_total}", url};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    unlink(out.c_str());
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return -1;
    }
    const std::string written = readAll(pipeFds[0]);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = millisecondsSince(start);
    cpu += cpuMilliseconds(RUSAGE_CHILDREN) - cpuBefore;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    char* end = nullptr;
    total = strtod(written.c_str(), &end) * 1e3;
    if (end == written.c_str()) return -1;
    return fileSize(out) == static_cast<long long>(bytes) ? took : -1;
}

// The warm peer: one easy handle whose connection stays open between downloads.
class WarmPeer {
public:
    WarmPeer(const std::string& url, const std::string& caFile) : handle_(curl_easy_init()) {
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kBufferBytes);
        curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        // No write function: libcurl's own writes to the FILE given as data.
    }
    ~WarmPeer() { curl_easy_cleanup(handle_); }
    WarmPeer(const WarmPeer&) = delete;
    WarmPeer& operator=(const WarmPeer&) = delete;

    // One download into `out`; milliseconds, or -1 when it failed. reused is
    // set when it went over the connection of an earlier one.
    double run(const std::string& out, size_t bytes, double& cpu, bool& reused) {
        unlink(out.c_str());
        const double cpuBefore = cpuMilliseconds(RUSAGE_SELF);
        const auto start = Clock::now();
        FILE* file = fopen(out.c_str(), "wb");
        if (!file) return -1;
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, file);
        const CURLcode code = curl_easy_perform(handle_);
        fclose(file);
        const double took = millisecondsSince(start);
        cpu += cpuMilliseconds(RUSAGE_SELF) - cpuBefore;
        long connects = -1;
        curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &connects);
        reused = connects == 0;
        return code == CURLE_OK && fileSize(out) == static_cast<long long>(bytes) ? took : -1;
    }

    static constexpr long kBufferBytes = 256 * 1024;

private:
    CURL* handle_;
};

std::string loadAverage() {
    char text[128] = {};
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (!fgets(text, sizeof text, f)) text[0] = 0;
        fclose(f);
    }
    std::string s = text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

struct Figures {
    double min, median, max;
};

Figures figuresOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    return {times.front(), median, times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const bool itself = argc > 1 && std::string(argv[1]) == "--peer-against-itself";
    if (itself) {
        --argc;
        ++argv;
    }
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    testsupport::TempDir folder;
    FileTesting::setCurPath(folder.path());  // the library's log goes there
    setenv("APPDATA", folder.path().c_str(), 1);

    platformstandin::PlatformStandin standin;
    if (!standin.start()) {
        fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }
    std::mt19937 random(7);
    for (const Size& size : kSizes) {
        std::string content(size.bytes, '\0');
        for (char& byte : content) byte = static_cast<char>(random());
        standin.putStorageFile(std::string("lessons/") + kLesson + "/" + size.label[0] +
                                   std::to_string(size.bytes) + ".bin",
                               content);
    }

    ConnectManager manager(standin.baseUrl().c_str());
    LessonListNode::Lesson lesson;
    lesson.uid = kLesson;
    ConnectManagerTesting::setCurrentLesson(manager, lesson);

    printf("downloads over TLS from the stand-in, %d runs each, order alternating; load at start: %s\n", runs,
           loadAverage().c_str());
    if (itself) printf("curl against itself: a second curl's time_total in the library's place\n");
    printf("cold peer: the curl program, one process and connection per download (its process time and its own "
           "time_total)\n");
    printf("warm peer: libcurl %s, one easy handle kept per size (its connection reused), CA file, TLS >= 1.2, "
           "%ld KB receive buffer, fwrite to a file; timed from opening the file to closing it\n",
           curl_version_info(CURLVERSION_NOW)->version, WarmPeer::kBufferBytes / 1024);
    printf("goal: library / warm peer <= 1.0, the median of the per-run ratios\n");
    // The ratios are the library's median over curl's process and over its time_total.
    printf("%-6s | %-28s | %-28s | %-28s | %-13s | %s\n", "size", "library min/median/max ms",
           "curl process min/median/max", "curl time_total min/med/max", "ratios", "CPU ms per download, library / curl");
    bool failed = false;
    bool goalMet = true;
    for (const Size& size : kSizes) {
        const std::string name = size.label[0] + std::to_string(size.bytes) + ".bin";
        const std::string url = lmws::lessonFileAddress(lmws::lessonFileStorageAddress(), kLesson,
                                                        name, std::string());
        const std::string curlOut = folder.file("curl-" + name);
        const std::string warmOut = folder.file("warm-" + name);
        WarmPeer warm(url, standin.caFile());
        // One unmeasured pass each warms the page cache and the stand-in, and
        // opens the warm peer's connection.
        double libraryCpu = 0;
        double curlCpu = 0;
        double warmCpu = 0;
        double curlTotal = 0;
        bool reused = false;
        int warmReused = 0;
        std::string libraryPath;
        libraryRun(manager, name, size.bytes, libraryCpu, libraryPath);
        curlRun(url, standin.caFile(), curlOut, size.bytes, curlCpu, curlTotal);
        warm.run(warmOut, size.bytes, warmCpu, reused);
        libraryCpu = curlCpu = warmCpu = 0;
        std::vector<double> library;
        std::vector<double> curl;
        std::vector<double> curlTotals;
        std::vector<double> warmTimes;
        for (int run = 0; run < runs; ++run) {
            // Even runs: library, warm, cold; odd runs the other way round.
            for (int turn = 0; turn < 3; ++turn) {
                const int side = run % 2 == 0 ? turn : 2 - turn;
                double took = -1;
                if (side == 2) {
                    took = curlRun(url, standin.caFile(), curlOut, size.bytes, curlCpu, curlTotal);
                    curl.push_back(took);
                    curlTotals.push_back(took < 0 ? -1 : curlTotal);
                } else if (side == 1) {
                    took = warm.run(warmOut, size.bytes, warmCpu, reused);
                    warmReused += reused;
                    warmTimes.push_back(took);
                } else if (!itself) {
                    took = libraryRun(manager, name, size.bytes, libraryCpu, libraryPath);
                    library.push_back(took);
                } else {
                    double total = -1;
                    took = curlRun(url, standin.caFile(), curlOut, size.bytes, libraryCpu, total) < 0 ? -1 : total;
                    library.push_back(took);
                }
                if (took < 0) {
                    fprintf(stderr, "%s download of %s failed\n",
                            side == 0 ? "library" : side == 1 ? "warm peer" : "curl", size.label);
                    failed = true;
                }
            }
        }
        const Figures l = figuresOf(library);
        const Figures c = figuresOf(curl);
        const Figures t = figuresOf(curlTotals);
        const Figures w = figuresOf(warmTimes);
        printf("%-6s | %8.1f %8.1f %8.1f     | %8.1f %8.1f %8.1f     | %8.1f %8.1f %8.1f     | %5.2f / %5.2f "
               "| %.1f / %.1f\n",
               size.label, l.min, l.median, l.max, c.min, c.median, c.max, t.min, t.median, t.max,
               l.median / c.median, l.median / t.median, libraryCpu / runs, curlCpu / runs);
        printf("%-6s | per-run library / cold curl time_total:", size.label);
        for (size_t run = 0; run < library.size(); ++run) printf(" %.2f", library[run] / curlTotals[run]);
        printf("\n");
        std::vector<double> warmRatios;
        for (size_t run = 0; run < library.size(); ++run) warmRatios.push_back(library[run] / warmTimes[run]);
        const Figures r = figuresOf(warmRatios);
        printf("%-6s | warm peer %8.2f %8.2f %8.2f ms (connection reused in %d of %d), CPU ms per download %.1f\n",
               size.label, w.min, w.median, w.max, warmReused, runs, warmCpu / runs);
        printf("%-6s | per-run library / warm peer:", size.label);
        for (double ratio : warmRatios) printf(" %.2f", ratio);
        const bool met = r.median <= 1.0;
        goalMet = goalMet && met;
        printf("  min %.2f median %.2f max %.2f (goal %s); ratio of the medians %.2f\n", r.min, r.median, r.max,
               met ? "met" : "missed", l.median / w.median);
    }
    printf("goal (library / warm peer <= 1.0 on the median) %s for every size; load at end: %s\n",
           goalMet ? "met" : "NOT met", loadAverage().c_str());
    return failed ? 1 : 0;
}
