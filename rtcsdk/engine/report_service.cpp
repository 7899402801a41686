/*
 * Sends reports to a server as UDP datagrams and resends the tracked ones until they are
 * acknowledged, run out of retries or grow too old. report() sends at once, while queueReport()
 * collects datagrams in one shared buffer that leaves as a batch from a loop event or when enough
 * have gathered. Both first store a copy in PendingReports, a ring ordered by id; a repeating
 * timer sweeps it for resends and incoming acknowledgements erase from it. The socket opens on
 * first need and again after an address family change. No lock guards this state, so calls and
 * callbacks must share one thread.
 */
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

// Blanks around an item are trimmed and empty items vanish: "a, ,b" gives "a" and "b", and an
// empty text gives no items.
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
        // Exactly one colon separates a port; a bare IPv6 address such as "::1" has at least two
        // and stays whole as the host. Brackets make the port possible there: "[::1]:80" splits
        // into "::1" and "80".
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

// Writes the datagram of `length` payload bytes (checked) at `at`.
void writeFrame(char* at, uint8_t kind, uint8_t ack, uint32_t id, uint32_t timeS, const char* payload, size_t length) {
    // The length field counts the header too. Numbers go out low byte first whatever the machine:
    // a total of 300 is written as 0x2C, 0x01.
    const size_t total = kReportHeaderBytes + length;
    uint8_t* p = reinterpret_cast<uint8_t*>(at);
    const auto le32 = [](uint8_t* to, uint32_t v) {
        for (int i = 0; i < 4; ++i) to[i] = uint8_t(v >> (8 * i));
    };
    p[0] = uint8_t(total);
    p[1] = uint8_t(total >> 8);
    p[2] = kind;
    p[3] = ack;
    le32(p + 4, id);
    le32(p + 8, timeS);
    if (length != 0) std::memcpy(p + kReportHeaderBytes, payload, length);
}

// A payload buffer past this is let go when its entry is, not kept for the next.
constexpr size_t kKeptPayloadCapacity = 4096;

}  // namespace

std::string ReportPacket::pack() const { return frame(kind, ack, id, timeS, payload.data(), payload.size()); }

std::string ReportPacket::frame(uint8_t kind, uint8_t ack, uint32_t id, uint32_t timeS, const char* payload,
                                size_t length) {
    if (length > kMaxReportPayloadBytes) return {};
    std::string bytes(kReportHeaderBytes + length, '\0');
    writeFrame(bytes.data(), kind, ack, id, timeS, payload, length);
    return bytes;
}

namespace {

// Whole powers of two, so a ring index is a mask rather than a division.
size_t ringSize(size_t capacity) {
    // A capacity of 5 gives 8 slots, and 0 still gives one.
    size_t size = 1;
    while (size < capacity) size *= 2;
    return size;
}

}  // namespace

PendingReports::PendingReports(size_t capacity) : slots_(ringSize(capacity)) {}

PendingReport& PendingReports::add(uint32_t id) {
    // Compacting only wins back slots of erased entries, so the caller must keep fewer live
    // entries than there are slots. Ids must be added in rising order, because erase searches by
    // halves. The returned report may still hold an earlier entry's values, so the caller sets
    // every field.
    if (used_ == slots_.size()) compact();
    Slot& slot = at(used_++);
    slot.id = id;
    slot.live = true;
    ++live_;
    return slot.report;
}

bool PendingReports::erase(uint32_t id) {
    if (used_ == 0) return false;
    // Distances from the lowest id rise along the ring, across a wrap of the ids too.
    const uint32_t lowest = at(0).id;
    // Unsigned subtraction carries the order over the wrap: with a lowest id of 0xFFFFFFFE, id 1
    // lies at distance 3.
    const uint32_t wanted = id - lowest;
    // Catches ids below the lowest as well: with ids 10 to 14 in the ring, id 9 has distance
    // 4294967295, far above 4.
    if (wanted > at(used_ - 1).id - lowest) return false;
    // Acknowledgements mostly come in order: the lowest id first.
    size_t first = 0;
    size_t last = wanted == 0 ? 0 : used_;
    while (first < last) {
        const size_t middle = first + (last - first) / 2;
        if (at(middle).id - lowest < wanted) {
            first = middle + 1;
        } else {
            last = middle;
        }
    }
    Slot& slot = at(first);
    // The search ends on the first id not below the wanted one. That can be a different id where
    // compacting closed a gap, or an entry already erased.
    if (slot.id != id || !slot.live) return false;
    drop(slot);
    trim();
    return true;
}

void PendingReports::drop(Slot& slot) {
    slot.live = false;
    --live_;
    // Swapping with an empty string frees the memory, which clear() would not; smaller buffers
    // stay for the slot's next entry.
    if (slot.report.payload.capacity() > kKeptPayloadCapacity) std::string().swap(slot.report.payload);
}

// Gives back dead slots at both ends only, moving the head past those in front. Dead slots in the
// middle keep their ids, so the search in erase still works across them.
void PendingReports::trim() {
    while (used_ > 0 && !at(0).live) {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --used_;
    }
    while (used_ > 0 && !at(used_ - 1).live) --used_;
}

// Closes the gaps while keeping the order of ids: live 7, dead 8, live 9 and 10 become 7, 9, 10,
// and the fourth slot is free again.
void PendingReports::compact() {
    size_t kept = 0;
    for (size_t i = 0; i < used_; ++i) {
        if (!at(i).live) continue;
        // Swapped, so the gap's buffer moves up for a later entry.
        if (kept != i) std::swap(at(kept), at(i));
        ++kept;
    }
    used_ = kept;
}

ReportService::ReportService(RtcContext* context) : context_(context), socket_(context->eventEngine()) {
    const char* list = std::getenv(kReportServersVariable);
    for (const auto& item : splitList(list && *list ? list : "")) {
        Server server;
        if (parseServer(item, server.address, server.port)) servers_.push_back(server);
    }
    // Entries that do not parse are skipped, so the default is used when the list is unset, empty
    // or wholly unreadable.
    if (servers_.empty()) {
        for (int i = 0; i < 3; ++i) servers_.push_back({kDefaultReportAddress, kReportPort});
    }
    selectServer();
    // Has no descriptor and no timeout, so it runs only when queued() activates it.
    flushEvent_ = event_new(context_->eventEngine()->base(), -1, 0, &ReportService::onFlushEvent, this);
    context_->networkMonitor()->networkChanged.connect(this, &ReportService::onNetworkChanged);
    const char* hostVariable = std::getenv(kReportHostVariable);
    const std::string host = hostVariable ? hostVariable : kDefaultReportAddress;
    // An unset variable means the default address, but one set to an empty text turns the lookup
    // off.
    if (!host.empty()) {
        dnsRequest_ = context_->queryDns(
            context_->newDnsKey(), host,
            [this](int error, const std::vector<std::string>& addresses) { onServerResolved(error, addresses); },
            true);
    }
}

ReportService::~ReportService() {
    // Comes first because sending what is queued still needs the open socket and the flush event,
    // both of which go away below.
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

// Returns the id under which a copy is kept for resending, or 0 when the report goes out once and
// asks for no acknowledgement. That is so for zero retries, on a 2G network, and when too many
// reports are already pending.
uint32_t ReportService::track(const char* data, unsigned length, int retries, uint64_t nowMs) {
    if (context_->networkMonitor()->current().type == kNetwork2G) retries = 0;
    uint32_t id = 0;
    if (retries != 0) {
        if (pending_.size() >= kMaxPendingReports) {
            commons::log(2, "[rs] too many report items: %u", unsigned(pending_.size()));
        } else {
            id = ++nextId_;
            PendingReport& entry = pending_.add(id);
            entry.retries = retries;
            entry.firstSentMs = nowMs;
            // Copied because a resend happens long after the caller's buffer may be gone.
            entry.payload.assign(data, length);
        }
    }
    if (!pending_.empty() && !timer_) {
        timer_ = context_->createTimer([this] { onSweepTimer(); }, kReportSweepPeriodMs, true);
    }
    return id;
}

int ReportService::report(const char* data, unsigned length, int retries) {
    if (!data || length == 0 || length > kMaxReportPayloadBytes) return -2;
    const uint64_t now = commons::system_time_ms();
    // Tracked before sending, so a report whose send fails, even for want of a socket, is still
    // resent by a later sweep.
    const uint32_t id = track(data, length, retries, now);
    return sendDatagram(ReportPacket::frame(ReportPacket::kFirst, id != 0 ? 1 : 0, id, uint32_t(now / 1000), data, length));
}

int ReportService::queueReport(const char* data, unsigned length, int retries) {
    if (!data || length == 0 || length > kMaxReportPayloadBytes) return -2;
    const uint64_t now = commons::system_time_ms();
    const uint32_t id = track(data, length, retries, now);
    // Opened now rather than at the flush, so the caller learns of a failure; a tracked report
    // stays pending all the same.
    if (const int opened = openSocket(); opened != 0) return opened;
    enqueue(ReportPacket::kFirst, id != 0 ? 1 : 0, id, uint32_t(now / 1000), data, length);
    if (!flushEvent_) flush();
    return 0;
}

void ReportService::enqueue(uint8_t kind, uint8_t ack, uint32_t id, uint32_t timeS, const char* payload,
                            size_t length) {
    const size_t start = queuedBytes_.size();
    // Growing may move the buffer, so the payload must not point into it. The length must already
    // be within the limit, as nothing here checks it.
    queuedBytes_.resize(start + kReportHeaderBytes + length);
    writeFrame(queuedBytes_.data() + start, kind, ack, id, timeS, payload, length);
    queued(kReportHeaderBytes + length);
}

void ReportService::enqueue(const std::string& datagram) {
    queuedBytes_.append(datagram);
    queued(datagram.size());
}

void ReportService::queued(size_t bytes) {
    sentBytes_ += uint32_t(bytes) + commons::udp_server::kDatagramOverheadBytes;
    // Offsets are kept instead of pointers, since the buffer may still move. Only the first
    // datagram activates the event; the later ones leave with it.
    queuedEnds_.push_back(queuedBytes_.size());
    if (queuedEnds_.size() == 1 && flushEvent_) event_active(flushEvent_, EV_TIMEOUT, 0);
    else if (queuedEnds_.size() >= kReportFlushAt) flush();
}

void ReportService::onFlushEvent(evutil_socket_t, short, void* arg) { static_cast<ReportService*>(arg)->flush(); }

void ReportService::flush() {
    if (queuedEnds_.empty()) return;
    if (openSocket() != 0) {
        // No socket to be had (a sweep's resends, or a family change since
        // they were queued): the tracked ones go again with the next sweep,
        // as after any failed send.
        failedSends_ += uint32_t(queuedEnds_.size());
        commons::log(2, "[rs] %u queued reports not sent: no socket", unsigned(queuedEnds_.size()));
        queuedBytes_.clear();
        queuedEnds_.clear();
        return;
    }
    sendQueued();
}

int ReportService::sendQueued() {
    // Queuing can itself reach the limit and flush, so sendDatagram may arrive here with nothing
    // left and get 0.
    if (queuedEnds_.empty()) return 0;
    std::vector<commons::outgoing_datagram>& batch = batch_;
    batch.resize(queuedEnds_.size());
    size_t start = 0;
    for (size_t i = 0; i < queuedEnds_.size(); ++i) {
        // Pointers are taken only now that the buffer has stopped growing. Ends of 40 and 100 give
        // 40 bytes from offset 0 and 60 from offset 40.
        batch[i].data = queuedBytes_.data() + start;
        batch[i].length = int(queuedEnds_[i] - start);
        start = queuedEnds_[i];
    }
    const size_t sent = socket_.send_buffers(server_, batch.data(), batch.size());
    if (sent < batch.size()) {
        failedSends_ += uint32_t(batch.size() - sent);
        commons::log(2, "[rs] %u of %u reports failed to send", unsigned(batch.size() - sent), unsigned(batch.size()));
    }
    // sendDatagram queues its own datagram last, so this is the result its caller wants.
    const int last = batch.back().result;
    queuedBytes_.clear();
    queuedEnds_.clear();
    // Cancels an activation still waiting when the batch left by another way, such as the limit or
    // a direct report.
    if (flushEvent_) event_del(flushEvent_);
    return last;
}

int ReportService::openSocket() {
    if (socket_.is_open()) return 0;
    const int family = context_->getPreferredAddressFamily();
    commons::ip::sockaddr_t converted;
    // The server address must match the socket's family; -4 means it cannot be converted. The
    // converted form replaces server_, so later sends use it directly.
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
    // With nothing waiting the datagram skips the queue, so its bytes are counted here instead of
    // in queued().
    if (queuedEnds_.empty()) {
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
    const uint32_t nowS = uint32_t(now / 1000);
    // The resends of one sweep leave together, in id order, after what is
    // queued.
    pending_.sweep([&](uint32_t id, PendingReport& entry) {
        if (entry.retries == 0) return false;
        // Signed, because the system clock can be set back; an entry that seems to come from the
        // future is given up.
        const int64_t age = int64_t(now - entry.firstSentMs);
        if (age < 0 || uint64_t(age) >= kReportMaxAgeMs) return false;
        if (uint64_t(age) > kReportResendAgeMs) {
            enqueue(ReportPacket::kResend, 1, id, nowS, entry.payload.data(), entry.payload.size());
            // With 2 retries the first resend leaves 1 and the second drops the entry at once,
            // without waiting for its acknowledgement. A negative count is never lowered, so such
            // an entry is resent until acknowledged or too old.
            if (entry.retries > 0 && --entry.retries == 0) return false;
        }
        return true;
    });
    flush();
}

bool ReportPacket::readAckId(commons::unpacker& reader, uint32_t& id) {
    // The acknowledgement has the report's layout; only its id is read.
    if (reader.length() < kReportHeaderBytes || reader.position() != 2) return false;
    // The reader has already passed the two length bytes, so they are read again from the start of
    // the data.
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
    // An acknowledgement that comes twice, or after the entry was given up, finds nothing and is
    // only counted.
    if (!pending_.erase(id)) ++unknownAcks_;
}

void ReportService::onServerResolved(int error, const std::vector<std::string>& addresses) {
    if (error != 0) return;
    std::vector<Server> resolved;
    for (const auto& text : addresses) {
        const std::string address = commons::ip::normalize_ip_literal(text);
        if (!address.empty()) resolved.push_back({address, kReportPort});
    }
    if (resolved.empty()) return;
    // Resolved addresses go in front in the order received, so the first of them becomes the
    // server and the configured ones move back.
    servers_.insert(servers_.begin(), resolved.begin(), resolved.end());
    // An open socket keeps its family; the next open converts anew.
    server_ = commons::ip::to_address(servers_.front().address, servers_.front().port);
}

void ReportService::onNetworkChanged(bool familyChanged, int, int) {
    if (!familyChanged) return;
    flush();  // what was reported before the change leaves as it would have
    // Pending reports are kept; the next send opens a socket for the new family and converts the
    // server address to it.
    socket_.close();
}

void ReportService::logStats() {
    // The first number is the last id given out, so reports sent without tracking are not in it;
    // the second is what still awaits an acknowledgement.
    commons::log(1, "[rs] report stats: TX %d N/A %d", int(nextId_), int(pending_.size()));
}

}  // namespace orvex::rtc
