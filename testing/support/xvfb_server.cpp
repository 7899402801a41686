#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
// Generous: a loaded two-core machine may take seconds to start a server.
constexpr std::chrono::seconds kReadyTimeout{30};
constexpr std::chrono::seconds kStopTimeout{10};
// The descriptor on which Xvfb writes its display number when ready.
constexpr int kDisplayFd = 3;

void fail(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

XvfbServer::XvfbServer(std::string screen) : screen_(std::move(screen)) {}

XvfbServer::~XvfbServer() { stop(); }

bool XvfbServer::installed() { return ::access(kXvfb, X_OK) == 0; }

bool XvfbServer::start(std::string* error) {
    stop();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail(error, "pipe failed");
        return false;
    }
    const std::string fdText = std::to_string(kDisplayFd);
    // -noreset: what a client set up (such as the root window's colour)
    // stays when the last client goes. -r: key repeat off, or on a busy
    // machine a typed key whose release comes late repeats.
    const char* argv[] = {kXvfb,           "-displayfd", fdText.c_str(), "-noreset", "-r", "-screen", "0",
                          screen_.c_str(), "-nolisten",  "tcp",          nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The server ends with the process that started it, however that
        // process ends (a sanitizer's halt or a time-out's kill included).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        if (fds[1] != kDisplayFd) ::dup2(fds[1], kDisplayFd);
        ::fcntl(kDisplayFd, F_SETFD, 0);  // kept across exec
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(kXvfb, const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        fail(error, "Xvfb could not be started");
        return false;
    }
    pid_ = pid;

    // Ready when the number arrives with its line end; an early end of the
    // pipe means the server gave up.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    bool ready = false;
    while (!ready) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int polled = ::poll(&p, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
        ready = number.find('\n') != std::string::npos;
    }
    ::close(fds[0]);
    if (!ready) {
        stop();
        fail(error, "Xvfb did not report a display within " +
                        std::to_string(kReadyTimeout.count()) + " s");
        return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
}

void XvfbServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    display_.clear();
}

}  // namespace testsupport
