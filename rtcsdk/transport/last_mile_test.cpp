/*
 * Measures the path to a media server by sending numbered pings and grading the echoes. A lookup
 * result sets server_, opens the socket and starts the ping timer; pongs pass through the
 * dispatcher into stats_, which the report timer evaluates. The report timer runs from
 * construction, independently of the pings, so reports of 6 go out before a server is known.
 * running_ is set by the first successful start and never cleared, so pinging carries on across a
 * socket that is closed and reopened.
 */
#include "last_mile_test.h"

#include "call_context.h"
#include "clock.h"
#include "event_engine.h"
#include "log.h"
#include "network_monitor.h"
#include "rtc_context.h"
#include "udp_server.h"
#include "ulno_client.h"
#include "zeb_packets.h"

namespace orvex::rtc {

namespace {
constexpr int kLogInfo = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 4;
constexpr int kLogDetail = 0x800;
// Built with deferMs 5000, then set to the probe's own.
constexpr uint32_t kInitialDeferMs = 5000;
}  // namespace

LastMileTest::LastMileTest(CallContext& context) : context_(context), stats_(kInitialDeferMs) {
    commons::log(kLogInfo, "[nettest] last mile test enabled");
    // Without an engine context there is no socket and neither timer, so reportQuality() called by
    // hand can only record 6.
    if (context_.context) udp_ = std::make_unique<commons::udp_server>(context_.context->eventEngine());

    UlnoClientSignals signals;
    signals.ulnoEventSignal = &context_.ulnoEventSignal;
    signals.testLookupSignal = &context_.testLookupSignal;
    signals.networkChangedSignal = &context_.networkChangedSignal;
    lookup_ = std::make_unique<UlnoClient>(&context_, signals);
    // Connected before the lookup is requested, so a result raised while the request signal is
    // still being delivered is not missed.
    context_.ulnoEventSignal.connect(this, &LastMileTest::onLookupResult);
    context_.testLookupSignal();

    if (context_.context && context_.context->networkMonitor()) {
        context_.context->networkMonitor()->networkChanged.connect(this, &LastMileTest::onNetworkChanged);
    }
    dispatcher_.add_packet_handler<protocol::PPongET>(
        [this](protocol::PPongET& pong, const commons::ip::sockaddr_t*, bool) { onPong(pong); });
    if (context_.context) {
        reportTimer_ = context_.context->createTimer([this] { reportQuality(); }, kReportPeriodMs, true);
    }
    stats_.setDeferMs(kDeferMs);
}

LastMileTest::~LastMileTest() {
    commons::log(kLogInfo, "[nettest] last mile test disabled");
    // The timers go first because their callbacks capture this and use the socket and the
    // statistics, which must still exist if a callback runs.
    reportTimer_.reset();
    pingTimer_.reset();
    lookup_.reset();
    udp_.reset();
    disconnect_all();
}

bool LastMileTest::socketOpen() const { return udp_ && udp_->is_open(); }

// Loss sets the grade and jitter can only worsen it. With 15% lost and 700 ms jitter, loss gives 2
// and the jitter floor 3, so the result is 3; with 60% lost the same jitter leaves 5. The limits
// are exclusive: exactly 10% lost is still 1. The result stays within 1 to 5, as 6 is kept for a
// path that cannot be measured.
uint32_t LastMileTest::qualityFor(uint32_t lostPercent, uint32_t jitterMs) {
    uint32_t q = 1;
    if (lostPercent > 50) q = 5;
    else if (lostPercent > 30) q = 4;
    else if (lostPercent > 20) q = 3;
    else if (lostPercent > 10) q = 2;
    uint32_t floor = 0;
    if (jitterMs > 2000) floor = 5;
    else if (jitterMs > 1000) floor = 4;
    else if (jitterMs > 600) floor = 3;
    return q < floor ? floor : q;
}

void LastMileTest::onLookupResult(const signal::UlnoEventData& event) {
    // A failed or empty lookup changes nothing: pinging already under way goes on to the earlier
    // server.
    if (event.code != 0 || event.servers.empty()) return;
    const bool ipv6Only = !context_.isIpv4Network();
    const signal::ZebServerAddress* chosen = nullptr;
    for (const auto& candidate : event.servers) {
        // Takes the first entry of the usable family. On an IPv4 network ipv6Only is false, so an
        // IPv4 entry matches (true != false); on an IPv6-only network an entry that is not IPv4
        // matches (false != true).
        if (commons::ip::is_ipv4(candidate.ip) != ipv6Only) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) return;
    server_ = commons::ip::to_address(chosen->ip, chosen->port);
    if (!openSocket()) return;
    start();
}

bool LastMileTest::openSocket() {
    if (!udp_) return false;
    // An open socket is kept, so a later lookup result only changes the target address.
    if (udp_->is_open()) return true;
    const bool opened = udp_->open(
        [this](commons::udp_server*, const commons::ip::sockaddr_t& from, commons::unpacker& reader,
               uint16_t service, uint16_t uri) { onDatagram(from, reader, service, uri); },
        context_.preferredFamily(), std::string(), 0, 1);
    if (!opened) {
        commons::log(kLogError, "[nettest] cannot bind to socket, err=%d", udp_->last_error());
        return false;
    }
    return true;
}

void LastMileTest::start() {
    running_ = true;
    // Counts as an echo, so that the silence limit runs from the start of pinging; left at its
    // initial 0, the first report without a measurement could already call the path down.
    lastEchoMs_ = commons::tick_ms();
    // A later lookup result restarts the period; numbers and statistics go on.
    pingTimer_.reset();
    if (context_.context) pingTimer_ = context_.context->createTimer([this] { onPing(); }, kPingPeriodMs, true);
}

void LastMileTest::onPing() {
    if (!running_ || !udp_) return;
    protocol::PPingET ping;
    // The counter is 32 bits wide but the wire carries 16, so ping 65536 goes out as 0 again,
    // after about 109 minutes at one ping per 100 ms. The timestamp likewise keeps the low 16 bits
    // and wraps about every 65.5 seconds.
    ping.seq = static_cast<uint16_t>(nextSeq_);
    ping.ts = static_cast<uint16_t>(commons::tick_ms());
    ++nextSeq_;
    if (commons::log_enabled(kLogDetail)) {
        commons::log(kLogDetail, "[nettest] Ping seq:%u echo test: %s", unsigned(ping.seq),
                     commons::ip::to_string(server_).c_str());
    }
    // A ping that does not leave shows up as loss in the next report.
    udp_->send_message(server_, ping);
}

void LastMileTest::onDatagram(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service,
                              uint16_t uri) {
    if (!dispatcher_.has_handler(uri)) {
        commons::log(kLogWarning, "unrecognized uri %d", int(uri));
        return;
    }
    // Echoes count from any sender.
    dispatcher_.dispatch(&from, reader, service, uri, true);
}

void LastMileTest::onPong(protocol::PPongET& pong) {
    const uint64_t now = commons::tick_ms();
    // Restarts the silence window that reportQuality() checks when it has no second to evaluate.
    lastEchoMs_ = now;
    stats_.onPacketReceived(pong.seq, pong.ts, now, 0);
    commons::log(kLogDetail, "[nettest] recv pong packet:%u ts:%u now:%llu", unsigned(pong.seq), unsigned(pong.ts),
                 static_cast<unsigned long long>(now));
}

void LastMileTest::reportQuality() {
    const uint64_t now = commons::tick_ms();
    // Without a socket, or with nothing to ping yet, there is nothing to
    // measure: the path counts as down.
    if (!socketOpen() || !running_) {
        reportTime_ = now;
        quality_ = kUnknownQuality;
        report(kUnknownQuality);
        // Tried after the 6 has gone out, so a socket reopened here can improve the next report at
        // the earliest. This is also how a socket closed by onNetworkChanged() comes back.
        openSocket();
        return;
    }
    simple_receive_stat_data record;
    if (!stats_.calculate(now, kEvaluatedMs, record)) {
        // With every echo gone there is never a second to evaluate; saying
        // nothing would leave the application with the last good quality.
        if (now - lastEchoMs_ >= kSilentMs) {
            reportTime_ = now;
            quality_ = kUnknownQuality;
            report(kUnknownQuality);
            commons::log(kLogDetail, "ontimer for report quality:%u, no echo for %llu ms", kUnknownQuality,
                         static_cast<unsigned long long>(now - lastEchoMs_));
        }
        return;
    }
    // This share serves as the loss percentage, so an echo that arrives too late weighs as much as
    // one that never came. The network delay is only logged and does not affect the grade.
    const uint32_t lost = record.late800;
    const uint32_t jitter = record.delay95;
    const uint32_t delay = record.networkDelay;
    const uint32_t q = qualityFor(lost, jitter);
    // Stored before report(), so code run by the notification already reads the new quality and
    // time.
    reportTime_ = now;
    quality_ = q;
    report(q);
    commons::log(kLogDetail, "ontimer for report quality:%u, lost:%u jitter:%u delay:%u", q, lost, jitter, delay);
}

void LastMileTest::report(uint32_t quality) {
    // Straight to the notification, not through the call's quality signal.
    if (context_.context) context_.context->notification()->forwardEvent12(int(quality));
}

void LastMileTest::onNetworkChanged(bool ipv6OnlyChanged, int, int) {
    // The next report then says 6 and opens a socket of the new family.
    if (ipv6OnlyChanged && udp_) udp_->close();
}

}  // namespace orvex::rtc
