#pragma once
// Test fixture around the lesson platform stand-in (server.js): makes a
// throw-away certificate authority, starts the server on 127.0.0.1 with a
// free port, points the service library at it and stops it again.
#include <json/json.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace testsupport {
class TempDir;
}

namespace platformstandin {

class PlatformStandin {
public:
    struct Options {
        // Add the stand-in's authority as trust anchor (SSL_CERT_FILE).
        bool trust = true;
        // Point the library's deployment addresses (LMWS_* variables) here.
        bool pointLibrary = true;
    };

    PlatformStandin();
    ~PlatformStandin();
    PlatformStandin(const PlatformStandin&) = delete;
    PlatformStandin& operator=(const PlatformStandin&) = delete;

    // Starts the server and waits for its ready line; false with error() set on failure.
    bool start();
    bool start(const Options& options);
    void stop();
    // Freezes the server process (SIGSTOP) and lets it go on (SIGCONT): its
    // connections stay open and nothing on them is read or answered. Control
    // requests wait too; stop() resumes a paused server first.
    bool pause();
    bool resume();

    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    // baseUrl() + "/storage/", served from storageDir().
    std::string storageUrl() const;
    const std::string& storageDir() const { return storageDir_; }
    const std::string& caFile() const { return caFile_; }
    // Writes a file below the storage folder (folders are created).
    void putStorageFile(const std::string& relativePath, const std::string& content);

    // Control routes. Each returns false / null on a failed control request.
    Json::Value requests(const std::string& path = std::string());
    bool reset();
    // A scripted reply; see lib/routes/control.js for the fields.
    bool script(const Json::Value& scripted);
    bool setState(const Json::Value& patch);
    // A raw control request: the reply body, empty when it failed.
    std::string control(const std::string& method, const std::string& path,
                        const std::string& body = std::string());

private:
    bool fail(const std::string& message);

    std::unique_ptr<testsupport::TempDir> folder_;
    std::string storageDir_;
    std::string caFile_;
    std::string error_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens (taken and released at once).
int closedPort();

// A socket on 127.0.0.1 that listens but never accepts: connections complete
// and then never hear a byte.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace platformstandin
