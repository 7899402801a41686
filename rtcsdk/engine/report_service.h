#pragma once
// The engine's reports to the report servers over UDP: each report is one
// datagram (a 12-byte header and the payload); a report that asks for
// retries stays pending until the server acknowledges its id, and a 5 s
// sweep resends what is older than 4 s until its retries are spent or it is
// an hour old. Reports queued during one engine task leave together when it
// ends, in their order, as few system calls as the socket takes.
//
// Lives on the engine thread ("RtcEngineThread"): callers, the receive
// handler, the sweep timer, the DNS answer and the network-change signal.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <event2/event.h>

#include "event_engine.h"
#include "ip_address.h"
#include "sigslot.h"
#include "udp_server.h"

namespace orvex::rtc {

class RtcContext;
class DnsRequest;

constexpr uint16_t kReportPort = 8000;
constexpr uint64_t kReportSweepPeriodMs = 5000;
constexpr uint64_t kReportResendAgeMs = 4000;
constexpr uint64_t kReportMaxAgeMs = 3'600'000;
constexpr size_t kMaxPendingReports = 100;
constexpr size_t kReportHeaderBytes = 12;
// The datagram's 16-bit length must hold the header and the payload.
constexpr size_t kMaxReportPayloadBytes = 65535 - kReportHeaderBytes;
// Queued datagrams leave once this many wait, without waiting for the task
// to end: the server starts on them while the next ones are made. Smaller
// batches only cost system calls, a send and a read of acknowledgements each.
constexpr size_t kReportFlushAt = 32;

// Deployment: the server list ("a.b.c.d" or "a.b.c.d:port" or "[v6]:port",
// comma-separated; port 8000 unless given) and the host name resolved at
// start, each a loopback default overridable by one variable. An empty host
// variable resolves nothing.
constexpr char kReportServersVariable[] = "ORVEXRTC_REPORT_SERVERS";
constexpr char kReportHostVariable[] = "ORVEXRTC_REPORT_HOST";

// The report datagram, little-endian:
// u16 length (12 + n), u8 kind, u8 ack wanted, u32 id, u32 seconds, payload.
struct ReportPacket {
    static constexpr uint8_t kFirst = 2;
    static constexpr uint8_t kResend = 0;

    uint8_t kind = kFirst;
    uint8_t ack = 0;
    uint32_t id = 0;
    uint32_t timeS = 0;
    std::string payload;

    // The datagram; empty when the payload does not fit the 16-bit length.
    std::string pack() const;
    static std::string frame(uint8_t kind, uint8_t ack, uint32_t id, uint32_t timeS, const char* payload,
                             size_t length);
    // The id of an acknowledgement, read past its length word as the socket
    // hands it over; false when the datagram is shorter than the header.
    static bool readAckId(commons::unpacker& reader, uint32_t& id);
};

struct PendingReport {
    int retries = 0;
    uint64_t firstSentMs = 0;  // wall clock
    std::string payload;
};

// The tracked reports by id. Ids are handed out rising, so the entries stand
// in id order in a ring of fixed size (at least the capacity asked for): an
// acknowledgement finds its id by binary search, and a slot keeps its
// payload's buffer for a later report. An entry dropped between others stays
// as a gap until the ring is full.
class PendingReports {
public:
    explicit PendingReports(size_t capacity);

    size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // The entry of `id`, which follows every id held (modulo 2^32); the
    // caller keeps size() below the capacity.
    PendingReport& add(uint32_t id);
    // False when `id` is not held.
    bool erase(uint32_t id);
    // Calls keep(id, entry) for each entry in id order; an entry it answers
    // false for is dropped.
    template <class Keep>
    void sweep(Keep keep) {
        for (size_t i = 0; i < used_; ++i) {
            Slot& slot = at(i);
            if (slot.live && !keep(slot.id, slot.report)) drop(slot);
        }
        trim();
    }

private:
    struct Slot {
        uint32_t id = 0;
        bool live = false;
        PendingReport report;
    };
    Slot& at(size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    void drop(Slot& slot);
    // Leaves no gap at either end.
    void trim();
    // Moves the entries together from the head, in their order.
    void compact();

    std::vector<Slot> slots_;
    size_t head_ = 0;  // the slot of the lowest id
    size_t used_ = 0;  // slots from the head up to the highest id, gaps included
    size_t live_ = 0;
};

class ReportService : public sigslot::has_slots<> {
public:
    explicit ReportService(RtcContext* context);
    virtual ~ReportService();
    ReportService(const ReportService&) = delete;
    ReportService& operator=(const ReportService&) = delete;

    // -2 for no data, no length or a payload past 65523 bytes (nothing sent
    // or kept); else the send result. Retries 0 (and any on 2G) is untracked.
    // Sends at once, after what is queued.
    int report(const char* data, unsigned length, int retries);
    // As report, but the datagram joins the queue and leaves when the current
    // engine task ends: 0 when queued, or -2, -4 or -13 as sendDatagram. A
    // send that then fails is logged and counted in failedSends.
    int queueReport(const char* data, unsigned length, int retries);
    // Sends one datagram after what is queued, opening the socket when
    // needed: the socket's result, -4 when the server has no address of the
    // wanted family, -13 when the socket cannot be opened.
    int sendDatagram(const std::string& bytes);
    // Sends what is queued.
    void flush();
    // Drops what is spent or an hour old, resends what is older than 4 s.
    void sweep();
    void logStats();

    void onNetworkChanged(bool familyChanged, int oldType, int newType);
    void onServerResolved(int error, const std::vector<std::string>& addresses);

    uint32_t sentBytes() const { return sentBytes_; }
    size_t pendingCount() const { return pending_.size(); }
    bool sweepTimerRunning() const { return timer_ != nullptr; }
    bool socketOpen() const { return socket_.is_open(); }
    const commons::ip::sockaddr_t& currentServer() const { return server_; }
    const commons::udp_server& socket() const { return socket_; }
    // Datagrams read on the socket that were too short to be an acknowledgement.
    uint32_t droppedDatagrams() const { return droppedDatagrams_; }
    // Acknowledgements of ids that were not pending.
    uint32_t unknownAcks() const { return unknownAcks_; }
    // Queued reports the socket refused.
    uint32_t failedSends() const { return failedSends_; }
    size_t queuedCount() const { return queuedEnds_.size(); }

private:
    struct Server {
        std::string address;
        uint16_t port = kReportPort;
    };

    // 0 when the socket is open (opening it if needed), else sendDatagram's -4 or -13.
    int openSocket();
    // Tracks a report that asks for retries (and starts the sweep): its id,
    // or 0 when untracked. The payload must have been checked.
    uint32_t track(const char* data, unsigned length, int retries, uint64_t nowMs);
    // Queues a datagram for the end of the engine task: framed from its
    // parts, or whole.
    void enqueue(uint8_t kind, uint8_t ack, uint32_t id, uint32_t timeS, const char* payload, size_t length);
    void enqueue(const std::string& datagram);
    // Counts a queued datagram and makes sure the flush will run.
    void queued(size_t bytes);
    // Sends what is queued: the last one's result (0 when nothing was queued).
    int sendQueued();
    static void onFlushEvent(evutil_socket_t, short, void* arg);
    void onDatagram(commons::unpacker& reader);
    void onSweepTimer();
    void selectServer();

    RtcContext* context_;
    commons::udp_server socket_;
    std::unique_ptr<commons::timer> timer_;
    std::unique_ptr<DnsRequest> dnsRequest_;
    std::vector<Server> servers_;
    commons::ip::sockaddr_t server_;
    uint32_t nextId_ = 0;
    PendingReports pending_{kMaxPendingReports};
    uint32_t sentBytes_ = 0;
    uint32_t droppedDatagrams_ = 0;
    uint32_t unknownAcks_ = 0;
    uint32_t failedSends_ = 0;
    // The queued datagrams back to back, and where each one ends: the
    // buffers keep their capacity, so queueing allocates nothing.
    std::string queuedBytes_;
    std::vector<size_t> queuedEnds_;
    std::vector<commons::outgoing_datagram> batch_;  // sendQueued's, kept for its capacity
    // Active while something is queued; runs flush when the task ends.
    event* flushEvent_ = nullptr;
};

}  // namespace orvex::rtc
