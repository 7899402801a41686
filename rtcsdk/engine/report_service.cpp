#include "report_service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "network_info.h"
#include "packet.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

constexpr int kNetwork2G = 3;
constexpr char kDefaultReportAddress[] = "127.0.0.1";

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        const size_t first = item.find_first_not_of(" \t");
        const size_t last = item.find_last_not_of(" \t");
        if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
        start = end + 1;
    }
    return items;
}

// "a.b.c.d", "a.b.c.d:port", "v6" or "[v6]:port"; false when the address is
// not an IP literal or the port is not a number of 1 to 65535.
bool parseServer(const std::string& text, std::string& address, uint16_t& port) {
    std::string host = text;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    address = commons::ip::normalize_ip_literal(host);
    if (address.empty()) return false;
    port = kReportPort;
    if (!portText.empty()) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(portText.c_str(), &end, 10);
        if (*end != '\0' || value == 0 || value > 65535) return false;
        port = uint16_t(value);
    }
    return true;
}

std::string resendDatagram(uint32_t id, const ReportService::PendingReport& entry) {
    return ReportPacket::frame(ReportPacket::kResend, 1, id, uint32_t(commons::system_time_s()), entry.payload.data(),
                               entry.payload.size());
}

}  // namespace

std::string ReportPacket::pack() const { return frame(kind, ack, id, timeS, payload.data(), payload.size()); }

std::string ReportPacket::frame(uint8_t kind, uint8_t ack, uint32_t id, uint32_t timeS, const char* payload,
                                size_t length) {
    if (length > kMaxReportPayloadBytes) return {};
    const size_t total = kReportHeaderBytes + length;
    std::string bytes(total, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
    const auto le32 = [](uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
    };
    p[0] = uint8_t(total);
    p[1] = uint8_t(total >> 8);
    p[2] = kind;
    p[3] = ack;
    le32(p + 4, id);
    le32(p + 8, timeS);
    if (length != 0) std::memcpy(p + kReportHeaderBytes, payload, length);
    return bytes;
}

ReportService::ReportService(RtcContext* context) : context_(context), socket_(context->eventEngine()) {
    const char* list = std::getenv(kReportServersVariable);
    for (const auto& item : splitList(list && *list ? list : "")) {
        Server server;
        if (parseServer(item, server.address, server.port)) servers_.push_back(server);
    }
    if (servers_.empty()) {
        for (int i = 0; i < 3; ++i) servers_.push_back({kDefaultReportAddress, kReportPort});
    }
    selectServer();
    flushEvent_ = event_new(context_->eventEngine()->base(), -1, 0, &ReportService::onFlushEvent, this);
    context_->networkMonitor()->networkChanged.connect(this, &ReportService::onNetworkChanged);
    const char* hostVariable = std::getenv(kReportHostVariable);
    const std::string host = hostVariable ? hostVariable : kDefaultReportAddress;
    if (!host.empty()) {
        dnsRequest_ = context_->queryDns(
            context_->newDnsKey(), host,
            [this](int error, const std::vector<std::string>& addresses) { onServerResolved(error, addresses); },
            true);
    }
}

ReportService::~ReportService() {
    flush();
    if (flushEvent_) event_free(flushEvent_);
    logStats();
    dnsRequest_.reset();
    timer_.reset();
    socket_.close();
}

void ReportService::selectServer() {
    // The first entry is the server; answers of the resolver stand first.
    server_ = commons::ip::to_address(servers_.front().address, servers_.front().port);
}

std::string ReportService::prepare(const char* data, unsigned length, int retries) {
    if (!data || length == 0 || length > kMaxReportPayloadBytes) return {};
    if (context_->networkMonitor()->current().type == kNetwork2G) retries = 0;
    const uint64_t now = commons::system_time_ms();
    uint32_t id = 0;
    if (retries != 0) {
        if (pending_.size() >= kMaxPendingReports) {
            commons::log(2, "[rs] too many report items: %u", unsigned(pending_.size()));
        } else {
            id = ++nextId_;
            pending_[id] = PendingReport{retries, now, std::string(data, length)};
        }
    }
    if (!pending_.empty() && !timer_) {
        timer_ = context_->createTimer([this] { onSweepTimer(); }, kReportSweepPeriodMs, true);
    }
    return ReportPacket::frame(ReportPacket::kFirst, id != 0 ? 1 : 0, id, uint32_t(now / 1000), data, length);
}

int ReportService::report(const char* data, unsigned length, int retries) {
    std::string datagram = prepare(data, length, retries);
    if (datagram.empty()) return -2;
    return sendDatagram(datagram);
}

int ReportService::queueReport(const char* data, unsigned length, int retries) {
    std::string datagram = prepare(data, length, retries);
    if (datagram.empty()) return -2;
    if (const int opened = openSocket(); opened != 0) return opened;
    enqueue(std::move(datagram));
    if (!flushEvent_) flush();
    return 0;
}

void ReportService::enqueue(std::string datagram) {
    sentBytes_ += uint32_t(datagram.size()) + commons::udp_server::kDatagramOverheadBytes;
    queued_.push_back(std::move(datagram));
    if (queued_.size() == 1 && flushEvent_) event_active(flushEvent_, EV_TIMEOUT, 0);
}

void ReportService::onFlushEvent(evutil_socket_t, short, void* arg) { static_cast<ReportService*>(arg)->flush(); }

void ReportService::flush() {
    if (queued_.empty()) return;
    if (openSocket() != 0) {
        // No socket to be had (a sweep's resends, or a family change since
        // they were queued): the tracked ones go again with the next sweep,
        // as after any failed send.
        failedSends_ += uint32_t(queued_.size());
        commons::log(2, "[rs] %u queued reports not sent: no socket", unsigned(queued_.size()));
        queued_.clear();
        return;
    }
    sendQueued();
}

int ReportService::sendQueued() {
    if (queued_.empty()) return 0;
    std::vector<commons::outgoing_datagram>& batch = batch_;
    batch.resize(queued_.size());
    for (size_t i = 0; i < queued_.size(); ++i) {
        batch[i].data = queued_[i].data();
        batch[i].length = int(queued_[i].size());
    }
    const size_t sent = socket_.send_buffers(server_, batch.data(), batch.size());
    if (sent < batch.size()) {
        failedSends_ += uint32_t(batch.size() - sent);
        commons::log(2, "[rs] %u of %u reports failed to send", unsigned(batch.size() - sent), unsigned(batch.size()));
    }
    const int last = batch.back().result;
    queued_.clear();
    if (flushEvent_) event_del(flushEvent_);
    return last;
}

int ReportService::openSocket() {
    if (socket_.is_open()) return 0;
    const int family = context_->getPreferredAddressFamily();
    commons::ip::sockaddr_t converted;
    if (!commons::ip::convert_family(server_, converted, family == kFamilyIpv4)) return -4;
    server_ = converted;
    auto handler = [this](commons::udp_server*, const commons::ip::sockaddr_t&, commons::unpacker& reader, uint16_t,
                          uint16_t) { onDatagram(reader); };
    if (!socket_.open(handler, family, "", 0, 1)) {
        commons::log(4, "[rs] cannot bind to socket, err=%d", socket_.last_error());
        return -13;
    }
    return 0;
}

int ReportService::sendDatagram(const std::string& bytes) {
    if (const int opened = openSocket(); opened != 0) return opened;
    if (queued_.empty()) {
        const int result = socket_.send_buffer(server_, bytes.data(), int(bytes.size()));
        sentBytes_ += uint32_t(bytes.size()) + commons::udp_server::kDatagramOverheadBytes;
        return result;
    }
    // After what waits, in the same batch.
    enqueue(bytes);
    return sendQueued();
}

void ReportService::onSweepTimer() {
    sweep();
    // Destroying the timer inside its own callback is allowed.
    if (pending_.empty()) timer_.reset();
}

void ReportService::sweep() {
    if (pending_.empty()) return;
    const uint64_t now = commons::system_time_ms();
    // The resends of one sweep leave together, in the order they are met,
    // after what is queued.
    for (auto it = pending_.begin(); it != pending_.end();) {
        PendingReport& entry = it->second;
        if (entry.retries == 0) {
            it = pending_.erase(it);
            continue;
        }
        const int64_t age = int64_t(now - entry.firstSentMs);
        if (age < 0 || uint64_t(age) >= kReportMaxAgeMs) {
            it = pending_.erase(it);
            continue;
        }
        if (uint64_t(age) > kReportResendAgeMs) {
            enqueue(resendDatagram(it->first, entry));
            if (entry.retries > 0 && --entry.retries == 0) {
                it = pending_.erase(it);
                continue;
            }
        }
        ++it;
    }
    flush();
}

bool ReportPacket::readAckId(commons::unpacker& reader, uint32_t& id) {
    // The acknowledgement has the report's layout; only its id is read.
    if (reader.length() < kReportHeaderBytes || reader.position() != 2) return false;
    const uint16_t declared = uint16_t(reader.data()[0] | (reader.data()[1] << 8));
    if (declared < kReportHeaderBytes || reader.remaining() < kReportHeaderBytes - 2) return false;
    reader.pop_uint16();  // kind and ack
    id = reader.pop_uint32();
    return !reader.failed();
}

void ReportService::onDatagram(commons::unpacker& reader) {
    uint32_t id = 0;
    if (!ReportPacket::readAckId(reader, id)) {
        ++droppedDatagrams_;
        return;
    }
    if (pending_.erase(id) == 0) ++unknownAcks_;
}

void ReportService::onServerResolved(int error, const std::vector<std::string>& addresses) {
    if (error != 0) return;
    std::vector<Server> resolved;
    for (const auto& text : addresses) {
        const std::string address = commons::ip::normalize_ip_literal(text);
        if (!address.empty()) resolved.push_back({address, kReportPort});
    }
    if (resolved.empty()) return;
    servers_.insert(servers_.begin(), resolved.begin(), resolved.end());
    // An open socket keeps its family; the next open converts anew.
    server_ = commons::ip::to_address(servers_.front().address, servers_.front().port);
}

void ReportService::onNetworkChanged(bool familyChanged, int, int) {
    if (!familyChanged) return;
    flush();  // what was reported before the change leaves as it would have
    socket_.close();
}

void ReportService::logStats() {
    commons::log(1, "[rs] report stats: TX %d N/A %d", int(nextId_), int(pending_.size()));
}

}  // namespace orvex::rtc
