#pragma once
#include <sys/types.h>

#include <string>

namespace testsupport {

// A private X server for one test (or one benchmark run). Xvfb picks a free
// display number itself and reports it once it accepts clients, so two tests
// starting at once never race for a number. Stopped by stop() or the
// destructor, and by the system when the thread that started it ends. Key
// repeat is off: typed text stays as typed however late a key's release comes.
class XvfbServer {
public:
    // screen: Xvfb's "-screen 0" geometry, WIDTHxHEIGHTxDEPTH.
    explicit XvfbServer(std::string screen = "1024x768x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    static bool installed();

    // Starts the server and waits until it is ready; false with a reason when
    // it did not come up within kReadyTimeout.
    bool start(std::string* error = nullptr);
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // ":N" once started.
    const std::string& display() const { return display_; }

private:
    std::string screen_;
    std::string display_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
