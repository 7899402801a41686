/*
 * Carries DevTools commands, replies and events as JSON in WebSocket frames. Connect performs the
 * upgrade and starts the reader thread, which matches replies to pending_ by id and hands events
 * to the handler. Send queues a command while its session is held and otherwise passes it to
 * SendNow, which registers the reply before writing. Whoever takes an entry out of pending_ runs
 * its reply, so it runs at most once, and with none of the client's locks held, so that it may
 * send further commands.
 */
#include "devtools_client.h"

#include "channel.h"
#include "text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace browser_internal {

namespace {
// Screenshots of large views come as one message of several megabytes.
constexpr uint64_t kMaxMessageBytes = 256ull << 20;
// A payload is read in pieces of at most this size, so that a declared
// length costs memory only as its bytes arrive.
constexpr uint64_t kReadPieceBytes = 64u << 10;
}  // namespace

DevToolsClient::~DevToolsClient() { Close(); }

bool DevToolsClient::Connect(const std::string& url, EventHandler on_event) {
    const std::string prefix = "ws://";
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    size_t host_end = url.find(':', prefix.size());
    size_t path_start = url.find('/', prefix.size());
    if (host_end == std::string::npos || path_start == std::string::npos || host_end > path_start) return false;
    std::string host = url.substr(prefix.size(), host_end - prefix.size());
    int port = atoi(url.substr(host_end + 1, path_start - host_end - 1).c_str());
    std::string path = url.substr(path_start);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return false;  // the browser runs on this machine

    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    int one = 1;
    // Commands are small writes; without this the kernel could delay one until earlier data is
    // acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::random_device rd;
    std::string key_bytes(16, '\0');
    for (auto& c : key_bytes) c = static_cast<char>(rd());
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                          Base64Encode(key_bytes) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    std::string head;
    char c;
    // Read byte by byte so that nothing past the blank line is consumed: the first frame may
    // follow at once and belongs to ReadMessage. The size limit ends a header that never finishes.
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd_, &c, 1, 0);
        if (n <= 0) break;
        head.push_back(c);
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    // The handler and the flag are set before the thread starts, since the reader uses both and
    // clears the flag itself if the stream ends at once.
    on_event_ = std::move(on_event);
    connected_ = true;
    reader_ = std::thread([this] { ReaderLoop(); });
    return true;
}

// Must not run on the reader thread, which it joins. The shutdown wakes a blocked recv, and the
// descriptor is closed only after the join, so the reader never uses a closed or reused number. A
// second call finds nothing left to do.
void DevToolsClient::Close() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    connected_ = false;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    FailPending();
}

// Both maps are emptied under their locks but the replies run afterwards, because a reply that
// calls Send takes the same mutexes. Held commands were never written, and they fail in the same
// way.
void DevToolsClient::FailPending() {
    std::map<int, Reply> left;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        left.swap(pending_);
    }
    std::map<std::string, std::deque<HeldCommand>> held;
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        held.swap(held_);
        released_early_.clear();
    }
    for (auto& p : left)
        if (p.second) p.second(Json::Value(), false);
    for (auto& h : held)
        for (auto& c : h.second)
            if (c.reply) c.reply(Json::Value(), false);
}

// Sends one unfragmented, masked frame, as the protocol requires of a client. Lengths below 126
// fit in the second byte; 300 is written as 126, then 0x01 0x2c; from 65536 on, eight bytes
// follow, highest first.
bool DevToolsClient::WriteFrame(int opcode, const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t len = payload.size();
    if (len < 126) {
        frame.push_back(static_cast<char>(0x80 | len));
    } else if (len < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(len >> 8));
        frame.push_back(static_cast<char>(len & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    }
    static thread_local std::mt19937 rng{std::random_device{}()};
    uint8_t mask[4];
    for (auto& m : mask) m = static_cast<uint8_t>(rng());
    frame.append(reinterpret_cast<char*>(mask), 4);
    size_t start = frame.size();
    frame += payload;
    for (size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);

    // Held for the whole frame, since send may take only part of it and another thread's bytes
    // must not land in between. ReaderLoop clears connected_ under the same lock.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!connected_) return false;
    size_t off = 0;
    while (off < frame.size()) {
        ssize_t n = send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool DevToolsClient::ReadExact(void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero means that the peer ended the stream, which counts as failure even after part of
        // the data has arrived.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Joins fragments until one has the final bit. Pings and pongs may arrive between fragments and
// leave the collected text untouched. False means that the stream ended, a close frame came or the
// size limit was passed.
bool DevToolsClient::ReadMessage(std::string& out) {
    out.clear();
    for (;;) {
        uint8_t h[2];
        if (!ReadExact(h, 2)) return false;
        const bool fin = h[0] & 0x80;
        const int opcode = h[0] & 0x0f;
        uint64_t len = h[1] & 0x7f;
        if (len == 126) {
            uint8_t e[2];
            if (!ReadExact(e, 2)) return false;
            len = (uint64_t(e[0]) << 8) | e[1];
        } else if (len == 127) {
            uint8_t e[8];
            if (!ReadExact(e, 8)) return false;
            len = 0;
            for (uint8_t b : e) len = (len << 8) | b;
        }
        uint8_t mask[4] = {0, 0, 0, 0};
        const bool masked = h[1] & 0x80;
        if (masked && !ReadExact(mask, 4)) return false;
        // The first test also keeps the sum in the second from wrapping when a frame declares a
        // length near the 64-bit maximum.
        if (len > kMaxMessageBytes || out.size() + len > kMaxMessageBytes) return false;
        std::string payload;
        while (payload.size() < len) {
            const size_t at = payload.size();
            // A payload of 150000 bytes is read as 65536, 65536 and 18928.
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - at, kReadPieceBytes));
            payload.resize(at + piece);
            if (!ReadExact(&payload[at], piece)) return false;
        }
        if (masked)
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
        if (opcode == 0x8) return false;  // close
        if (opcode == 0x9) {
            WriteFrame(0xA, payload);
            continue;
        }
        if (opcode == 0xA) continue;
        out += payload;
        if (fin) return true;
    }
}

void DevToolsClient::ReaderLoop() {
    std::string text;
    while (ReadMessage(text)) {
        Json::Value m;
        if (!ParseJson(text, m) || !m.isObject()) continue;
        if (m.isMember("id")) {
            // An id of another type cannot be one this client gave.
            if (!m["id"].isInt()) continue;
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(pending_mutex_);
                auto it = pending_.find(m["id"].asInt());
                // An id with no entry has already been answered or failed, so the message is
                // dropped.
                if (it == pending_.end()) continue;
                reply = std::move(it->second);
                pending_.erase(it);
            }
            if (reply) reply(m["result"], !m.isMember("error"));
        } else if (m["method"].isString() && on_event_) {
            on_event_(m["method"].asString(), m["params"], m["sessionId"].isString() ? m["sessionId"].asString() : "");
        }
    }
    {
        // The flag must fall before FailPending runs: a command registered after that sweep then
        // fails in WriteFrame and answers itself, instead of waiting for a reply that cannot come.
        std::lock_guard<std::mutex> lock(write_mutex_);
        connected_ = false;
    }
    FailPending();
}

void DevToolsClient::Hold(const std::string& session) {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    // The empty queue made here is what marks the session as held. An early release is used up by
    // the one hold it cancels.
    if (released_early_.erase(session) == 0) held_[session];
}

void DevToolsClient::Release(const std::string& session) {
    // Takes one command per turn and sends it without hold_mutex_, because a failed write runs the
    // reply right here and that reply may call Send. With A and B queued, a C sent while A is
    // being written still goes out third.
    for (;;) {
        HeldCommand c;
        {
            std::lock_guard<std::mutex> lock(hold_mutex_);
            auto it = held_.find(session);
            if (it == held_.end()) {
                released_early_.insert(session);
                return;
            }
            // Sends made meanwhile queue behind these, so the order holds.
            if (it->second.empty()) {
                held_.erase(it);
                return;
            }
            c = std::move(it->second.front());
            it->second.pop_front();
        }
        SendNow(c.method, c.params, session, std::move(c.reply));
    }
}

void DevToolsClient::Send(const std::string& method, const Json::Value& params, const std::string& session,
                          Reply reply) {
    // Commands without a session address the browser itself and are never held.
    if (!session.empty()) {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        auto it = held_.find(session);
        if (it != held_.end()) {
            it->second.push_back({method, params, std::move(reply)});
            return;
        }
    }
    SendNow(method, params, session, std::move(reply));
}

void DevToolsClient::SendNow(const std::string& method, const Json::Value& params, const std::string& session,
                             Reply reply) {
    Json::Value m(Json::objectValue);
    int id;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        id = next_id_++;
        // Registered before the write, as the reply can reach the reader thread before WriteFrame
        // returns. The lock also guards next_id_.
        pending_[id] = std::move(reply);
    }
    m["id"] = id;
    m["method"] = method;
    m["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
    if (!session.empty()) m["sessionId"] = session;
    if (!WriteFrame(0x1, JsonLine(m))) {
        Reply r;
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            auto it = pending_.find(id);
            // FailPending may have taken the entry meanwhile and then runs the reply itself.
            // Otherwise it runs below, on the sending thread rather than the reader's.
            if (it == pending_.end()) return;
            r = std::move(it->second);
            pending_.erase(it);
        }
        if (r) r(Json::Value(), false);
    }
}

bool DevToolsClient::Call(const std::string& method, const Json::Value& params, const std::string& session,
                          Json::Value* result, int timeout_ms) {
    // Shared with the callback, so a reply that comes after the time-out still has a promise to
    // set. For a held session the wait includes the time until its release.
    auto done = std::make_shared<std::promise<std::pair<bool, Json::Value>>>();
    auto future = done->get_future();
    Send(method, params, session, [done](const Json::Value& r, bool ok) { done->set_value({ok, r}); });
    if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) return false;
    auto r = future.get();
    if (result) *result = r.second;
    return r.first;
}

}  // namespace browser_internal
