/*
 * Runs a Node server as a child process for tests, with certificates and a storage folder made for
 * it, and steers it over HTTPS. start() makes the certificates, spawns the server and waits for
 * the line that names its port, on which the URLs and control requests depend. The request, reset,
 * script and state calls all go through control(). stop() takes down the process and its pipes,
 * and also runs before a start, after a failed one and on destruction. Two helpers at the end
 * provide a port that refuses connections and one that accepts them without answering.
 */
#include "platform_standin.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace platformstandin {

namespace {

constexpr const char* kStandinFolder = PLATFORM_STANDIN_DIR;
constexpr const char* kReadyPrefix = "platform-standin ready port=";
constexpr std::chrono::milliseconds kReadyTimeout{20000};
constexpr std::chrono::milliseconds kStopTimeout{3000};
constexpr long kControlTimeoutMs = 10000;

// The pointers lead into the strings of `args`, which must outlive the result and stay unchanged;
// hence the reference to a non-const vector. The exec family needs the closing null.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs a program to its end; its exit status, -1 when it could not start.
int runProgram(std::vector<std::string> args) {
    std::vector<char*> argv = argvOf(args);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes the parents of a path but not its last part: "/tmp/a/b.txt" gives "/tmp" and "/tmp/a". The
// search starts at 1 to skip the root slash. Results of mkdir are ignored, as a folder that exists
// already is the usual case.
void makeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

// A libcurl write callback, called once per piece of the body, so it appends. Returning anything
// but the full byte count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

PlatformStandin::PlatformStandin() = default;

PlatformStandin::~PlatformStandin() { stop(); }

// Clears away whatever a half-finished start left behind and returns false, so that start() can
// return its result directly.
bool PlatformStandin::fail(const std::string& message) {
    error_ = message;
    stop();
    return false;
}

bool PlatformStandin::start() { return start(Options()); }

bool PlatformStandin::start(const Options& options) {
    // Ends an earlier server first; otherwise its pid and descriptors would be overwritten and
    // lost.
    stop();
    folder_ = std::make_unique<testsupport::TempDir>();
    const std::string certs = folder_->file("certs");
    storageDir_ = folder_->file("storage");
    caFile_ = certs + "/ca.pem";
    mkdir(storageDir_.c_str(), 0755);
    if (runProgram({"sh", std::string(kStandinFolder) + "/certs.sh", certs}) != 0)
        return fail("certs.sh failed (is openssl installed?)");

    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of other children: a stray copy of the write end would
    // hold the server's stdin open after stop() closes ours. The copies that dup2 makes on 0 and 1
    // do not carry the flag, so the server keeps those.
    if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return fail("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"node",    std::string(kStandinFolder) + "/server.js",
                                     "--port",  "0",
                                     "--cert-dir", certs,
                                     "--storage", storageDir_};
    std::vector<char*> argv = argvOf(args);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that a read from its stdout reports the end when the
    // server dies, instead of waiting on our own copy.
    close(in[0]);
    close(out[1]);
    // Stored before the spawn result is checked, so that the stop() inside fail() closes them too.
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (spawned != 0) {
        // After a failed spawn the pid is unspecified, and stop() would send signals to it.
        pid_ = -1;
        return fail("node could not be started");
    }

    // Wait for the ready line; the server writes nothing else to stdout.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (line.find('\n') == std::string::npos) {
        // Worked out anew on each round, so that interruptions and partial lines do not extend the
        // total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("no ready line from the stand-in");
        pollfd waitFor{stdoutFd_, POLLIN, 0};
        const int ready = poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout goes round once more and fails at the check of the time left.
        if (ready <= 0) continue;
        char buffer[256];
        const ssize_t got = read(stdoutFd_, buffer, sizeof(buffer));
        if (got <= 0) return fail("the stand-in ended before its ready line");
        line.append(buffer, static_cast<size_t>(got));
    }
    const size_t at = line.find(kReadyPrefix);
    if (at == std::string::npos) return fail("unexpected first line: " + line);
    // atoi stops at the first non-digit, so "port=41873" and a newline give 41873; text without a
    // number gives 0 and is refused below.
    port_ = atoi(line.c_str() + at + strlen(kReadyPrefix));
    if (port_ <= 0) return fail("bad port in ready line: " + line);

    // These change the environment of the test process itself and stay set after stop(). They come
    // last because the URLs contain the port just read.
    if (options.trust) setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    if (options.pointLibrary) {
        const std::string storage = storageUrl();
        setenv("LMWS_API_URL", baseUrl().c_str(), 1);
        setenv("LMWS_SITE_URL", baseUrl().c_str(), 1);
        setenv("LMWS_SLIDE_STORAGE_URL", (storage + "slides/").c_str(), 1);
        setenv("LMWS_LESSON_FILE_URL", (storage + "lessons/").c_str(), 1);
        setenv("LMWS_UPDATE_INFO_URL", (storage + "cplus/cplusupdate.json").c_str(), 1);
    }
    return true;
}

// Each part is skipped once its descriptor or pid is cleared, so a repeated call does nothing
// more. Closing stdin comes first, then SIGTERM, and SIGKILL only after the timeout.
void PlatformStandin::stop() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);  // the server leaves when its stdin closes
        stdinFd_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGCONT);  // a paused server could not act on SIGTERM
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        int status = 0;
        // With WNOHANG, 0 means the child is still running. The blocking wait after SIGKILL reaps
        // it, so no zombie stays behind.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    port_ = 0;
}

// The stopped process keeps its sockets, and the kernel still completes handshakes for a listening
// one, so clients can connect but get no answer. A control request made now runs into its timeout.
bool PlatformStandin::pause() { return pid_ > 0 && kill(pid_, SIGSTOP) == 0; }

bool PlatformStandin::resume() { return pid_ > 0 && kill(pid_, SIGCONT) == 0; }

std::string PlatformStandin::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string PlatformStandin::storageUrl() const { return baseUrl() + "/storage/"; }

// Needs an earlier start(), which sets storageDir_. The relative path may name folders that do not
// exist yet.
void PlatformStandin::putStorageFile(const std::string& relativePath, const std::string& content) {
    const std::string path = storageDir_ + "/" + relativePath;
    makeFolders(path);
    testsupport::writeFile(path, content);
}

std::string PlatformStandin::control(const std::string& method, const std::string& path,
                                     const std::string& body) {
    // An empty string stands for failure: no server, a transfer error, a timeout or, through
    // FAILONERROR, an HTTP status of 400 or more. A success with an empty body looks the same to
    // the callers.
    CURL* curl = curl_easy_init();
    if (curl == nullptr || port_ <= 0) {
        if (curl) curl_easy_cleanup(curl);
        return std::string();
    }
    std::string reply;
    const std::string url = baseUrl() + "/__control/" + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Makes this handle accept the generated CA, whether or not options.trust put it in the
    // environment.
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps curl from using signals for its timeouts, which could disturb other threads of the
    // test.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once;
        // otherwise curl would measure the body with strlen.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // curl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    return result == CURLE_OK ? reply : std::string();
}

namespace {

// Empty text counts as a failure, which is how a failed control() reaches requests().
bool parseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return !text.empty() && reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

std::string writeJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

Json::Value PlatformStandin::requests(const std::string& path) {
    std::string query = "requests";
    if (!path.empty()) {
        CURL* curl = curl_easy_init();
        // Escaping keeps the path one query value: "/a?b=1" becomes "%2Fa%3Fb%3D1". The result is
        // curl's allocation and goes back through curl_free.
        char* encoded = curl_easy_escape(curl, path.c_str(), static_cast<int>(path.size()));
        query += std::string("?path=") + encoded;
        curl_free(encoded);
        curl_easy_cleanup(curl);
    }
    Json::Value reply;
    // Null means the request failed or its reply was not JSON; an object without "requests" gives
    // null too.
    if (!parseJson(control("GET", query), reply)) return Json::Value(Json::nullValue);
    return reply["requests"];
}

bool PlatformStandin::reset() { return !control("POST", "reset", "{}").empty(); }

bool PlatformStandin::script(const Json::Value& scripted) {
    return !control("POST", "script", writeJson(scripted)).empty();
}

bool PlatformStandin::setState(const Json::Value& patch) {
    return !control("POST", "state", writeJson(patch)).empty();
}

// Binds to a port the kernel picks, reads its number and closes the socket without ever listening.
// Connections to it are refused as long as no other program takes the port; 0 means none was
// found.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Listens but never accepts: the kernel completes handshakes while the queue has room, so a client
// connects and then waits for an answer that does not come. The descriptor stays open until
// destruction to keep it that way.
SilentListener::SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace platformstandin
