// Report datagrams per second to the same UDP sink on 127.0.0.1, which
// acknowledges every tracked id as the report server does:
//  1. the call reporter's road: a 1006 (first peer, built as the reporter
//     builds it, since the reporter sends one per call) and a 1020 (network
//     information, the reporter's own slot) alternately, encoded and handed
//     to ReportService::report with 5 retries; the engine loop is
//     pumped as the engine thread would, so every acknowledgement is read and
//     its pending entry dropped. The clock stops when nothing is pending.
//  2. the peer (report_peer.c): plain C sending the same datagrams, encoded
//     beforehand, batched as the reporter's road batches them (one sendmmsg
//     for what the window takes, recvmmsg for up to 32 acknowledgements), in
//     the same window (read from 32 unacknowledged down to below 16); its
//     clock stops when every id is acknowledged.
//  3. for reference, a bare sendto loop of the same datagrams that reads
//     nothing, and report_sender.py: python3-thrift (accelerated compact
//     protocol) building, encoding and sending the same records, and the
//     same with the pure-Python compact protocol.
// The reporter and the peer swap order every round; the reference roads
// rotate around them. Prints each round with its reporter / peer ratio,
// then min / median / max per road and the goal.
// Usage: rtcsdk_report_bench [datagrams per round] [rounds] [--only=reporter|peer]
// --only runs that one road for the rounds, nothing beside it, for profiling.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_context.h"
#include "call_reporter.h"
#include "clock.h"
#include "engine_commands.h"
#include "log.h"
#include "network_monitor.h"
#include "parameter_registry.h"
#include "report_codec.h"
#include "report_peer.h"
#include "report_service.h"
#include "rtc_context.h"

namespace {

using namespace orvex::rtc;
namespace ossar = io::orvex::ossar;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultCount = 40000;
constexpr int kDefaultRounds = 6;
// The reporter's road waits for acknowledgements from this many pending
// reports down to below kWindowLow; the peer keeps the same window.
constexpr size_t kWindowHigh = 32;
constexpr size_t kWindowLow = 16;
constexpr double kGoal = 0.8;
constexpr uint32_t kPeerUid = 2002;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads datagrams and acknowledges the tracked ones to their sender.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    uint64_t received() const { return received_.load(); }

private:
    // Batches of datagrams in, their acknowledgements out in one call, so
    // the sink keeps ahead of every road.
    void run() {
        constexpr int kBatch = 64;
        static thread_local std::array<std::array<char, 2048>, kBatch> buffers;
        std::array<mmsghdr, kBatch> in{};
        std::array<iovec, kBatch> inVectors{};
        std::array<sockaddr_storage, kBatch> from{};
        std::array<std::array<char, 12>, kBatch> acks{};
        std::array<iovec, kBatch> ackVectors{};
        std::array<mmsghdr, kBatch> out{};
        const timeval wait{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        while (!stop_) {
            for (int i = 0; i < kBatch; ++i) {
                inVectors[i] = {buffers[i].data(), buffers[i].size()};
                in[i].msg_hdr = {};
                in[i].msg_hdr.msg_iov = &inVectors[i];
                in[i].msg_hdr.msg_iovlen = 1;
                in[i].msg_hdr.msg_name = &from[i];
                in[i].msg_hdr.msg_namelen = sizeof(from[i]);
            }
            const int n = ::recvmmsg(fd_, in.data(), kBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;
            received_.fetch_add(uint64_t(n), std::memory_order_relaxed);
            int acked = 0;
            for (int i = 0; i < n; ++i) {
                const char* d = buffers[i].data();
                uint32_t id;
                std::memcpy(&id, d + 4, 4);
                if (in[i].msg_len < 12 || d[3] != 1 || id == 0) continue;
                // u16 length 12, kind 0, ack 0, the id, no time.
                std::array<char, 12>& ack = acks[acked];
                ack.fill(0);
                ack[0] = 12;
                std::memcpy(ack.data() + 4, &id, 4);
                ackVectors[acked] = {ack.data(), ack.size()};
                out[acked].msg_hdr = {};
                out[acked].msg_hdr.msg_iov = &ackVectors[acked];
                out[acked].msg_hdr.msg_iovlen = 1;
                out[acked].msg_hdr.msg_name = &from[i];
                out[acked].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
                ++acked;
            }
            if (acked > 0) ::sendmmsg(fd_, out.data(), unsigned(acked), MSG_DONTWAIT);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
};

// An engine context whose report service sends to the sink, and one call.
struct ReporterRig {
    explicit ReporterRig(uint16_t port) {
        const std::string servers = "127.0.0.1:" + std::to_string(port);
        ::setenv(kReportServersVariable, servers.c_str(), 1);
        ::setenv(kReportHostVariable, "", 1);
        record.appId = "app";
        context = std::make_unique<RtcContext>(nullptr, record, [](orvex::commons::network::network_report report) {
            return std::unique_ptr<orvex::commons::network::network_watcher>(
                new orvex::commons::network::fake_network_watcher(std::move(report)));
        });
        call = std::make_unique<CallContext>(context.get(), *context->parameterRegistry());
        call->callId = "bench-call-0001";
        call->channelName = "lesson";
        call->cid = 20001;
        call->uid = 1001;
        reporter = std::make_unique<CallReporter>(*call);
    }
    ~ReporterRig() {
        reporter.reset();
        call.reset();
        context.reset();
    }

    // The first peer's record as the reporter builds it (the reporter itself
    // sends it once per call), and the network information's as the bare
    // and Python roads send it (the reporter's slot reads the machine's).
    ossar::ZebdkPeer peerRecord() const {
        ossar::ZebdkPeer peer;
        peer.__isset.header = true;
        CallReporter::fillHeader(peer.header, *call, true);
        peer.__set_peerUid(int64_t(kPeerUid));
        peer.header.__set_elapse(1500);
        return peer;
    }
    ossar::ReportItem peerItem() const {
        ossar::ReportItem item;
        item.__set_uri(kReportUriPeer);
        item.__set_zebdkPeer(peerRecord());
        return item;
    }
    ossar::ReportItem networkItem() const {
        ossar::ReportItem item;
        item.__set_uri(1020);
        item.__isset.zebdkNetworkInformation = true;
        ossar::ZebdkNetworkInformation& info = item.zebdkNetworkInformation;
        info.__isset.header = true;
        CallReporter::fillHeader(info.header, *call, true);
        info.__set_localIp("127.0.0.1");
        info.__set_networkType(1);
        info.__set_networkSubType(0);
        info.__set_siglevel(0);
        return item;
    }

    void pump(int flags) { event_base_loop(context->eventEngine()->base(), flags); }

    RtcEngineContextEx record;
    std::unique_ptr<RtcContext> context;
    std::unique_ptr<CallContext> call;
    std::unique_ptr<CallReporter> reporter;
};

double reporterRoad(ReporterRig& rig, int count) {
    ReportService& service = *rig.context->getReportService();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            CallReporter::sendReport(kReportUriPeer, rig.peerRecord(), &service, kReportEventRetries);
        } else {
            rig.reporter->onNetworkChanged(false, 1, 1);
        }
        // The engine thread reads acknowledgements between its tasks, one
        // per readable socket; it waits for them well below the service's
        // 100 pending reports.
        if (service.pendingCount() >= kWindowHigh) {
            while (service.pendingCount() >= kWindowLow) rig.pump(EVLOOP_ONCE);
        }
    }
    while (service.pendingCount() > 0 && secondsSince(start) < 60) rig.pump(EVLOOP_ONCE);
    const double seconds = secondsSince(start);
    if (service.pendingCount() > 0) std::fprintf(stderr, "%zu reports never acknowledged\n", service.pendingCount());
    return count / seconds;
}

double peerRoad(const std::vector<std::string>& datagrams, uint16_t port) {
    std::vector<report_peer_datagram> list;
    list.reserve(datagrams.size());
    for (const std::string& d : datagrams) list.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size()});
    const double seconds = report_peer_run(list.data(), int(list.size()), port, int(kWindowHigh), int(kWindowLow));
    if (seconds <= 0) {
        std::fprintf(stderr, "the peer's acknowledgements stopped coming\n");
        return 0;
    }
    return datagrams.size() / seconds;
}

double bareRoad(const std::vector<std::string>& datagrams, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const auto start = Clock::now();
    for (const std::string& d : datagrams) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    const double seconds = secondsSince(start);
    ::close(fd);
    return datagrams.size() / seconds;
}

double pythonRoad(uint16_t port, int count, bool plain) {
    const std::string command = std::string("/usr/bin/python3 ") + REPORT_BENCH_DIR "/report_sender.py --thrift-py " +
                                THRIFT_PY_DIR + " --port " + std::to_string(port) + " --count " + std::to_string(count) + (plain ? " --plain" : "");
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    double seconds = 0;
    if (!read || std::sscanf(line, "{\"count\": %*d, \"seconds\": %lf}", &seconds) != 1 || seconds <= 0) {
        std::fprintf(stderr, "report_sender.py gave no figures\n");
        return 0;
    }
    return count / seconds;
}

struct Figures {
    double min, median, max;
};

Figures figures(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    const double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {values.front(), median, values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> numbers;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--only=", 0) == 0) {
            only = arg.substr(7);
            if (only != "reporter" && only != "peer") {
                std::fprintf(stderr, "--only takes reporter or peer\n");
                return 2;
            }
        } else {
            numbers.push_back(arg);
        }
    }
    const int count = numbers.size() > 0 ? std::max(2, std::atoi(numbers[0].c_str())) : kDefaultCount;
    const int rounds = numbers.size() > 1 ? std::max(1, std::atoi(numbers[1].c_str())) : kDefaultRounds;
    orvex::commons::set_log_filter(0);

    Sink sink;
    ReporterRig rig(sink.port());
    // The bare road's datagrams: the same records, encoded and framed as the
    // service frames its first sending.
    std::vector<std::string> datagrams;
    datagrams.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        ReportPacket packet;
        packet.ack = 1;
        packet.id = uint32_t(i + 1);
        packet.timeS = uint32_t(orvex::commons::system_time_ms() / 1000);
        packet.payload = ossar::encode_report_item(i % 2 == 0 ? rig.peerItem() : rig.networkItem());
        datagrams.push_back(packet.pack());
    }
    // Warm-up: the sockets open and the caches fill.
    reporterRoad(rig, 1000);
    peerRoad(datagrams, sink.port());

    if (!only.empty()) {
        std::vector<double> rates;
        for (int round = 0; round < rounds; ++round) {
            rusage before{}, after{};
            ::getrusage(RUSAGE_THREAD, &before);
            rates.push_back(only == "reporter" ? reporterRoad(rig, count) : peerRoad(datagrams, sink.port()));
            ::getrusage(RUSAGE_THREAD, &after);
            // The sending thread's own time and sleeps per datagram.
            const auto micros = [](const timeval& a, const timeval& b) {
                return double(b.tv_sec - a.tv_sec) * 1e6 + double(b.tv_usec - a.tv_usec);
            };
            std::printf("round %d: %s %.0f/s; per datagram: %.2f us user, %.2f us system, %.3f sleeps, %.3f "
                        "preemptions\n",
                        round + 1, only.c_str(), rates.back(), micros(before.ru_utime, after.ru_utime) / count,
                        micros(before.ru_stime, after.ru_stime) / count,
                        double(after.ru_nvcsw - before.ru_nvcsw) / count,
                        double(after.ru_nivcsw - before.ru_nivcsw) / count);
        }
        const Figures f = figures(rates);
        std::printf("%s alone, datagrams per second over %d rounds of %d: min %.0f, median %.0f, max %.0f "
                    "(no peer beside it: not a comparison)\n",
                    only.c_str(), rounds, count, f.min, f.median, f.max);
        return 0;
    }

    std::printf("peer: plain C sender of the same datagrams reading their acknowledgements (report_peer.c): "
                "sendmmsg of what the window takes (up to 64 a call), recvmmsg of up to 32 acknowledgements, window "
                "%zu down to below %zu\n", kWindowHigh, kWindowLow);
    std::printf("goal: reporter >= %.1fx the peer's datagrams per second\n", kGoal);
    std::vector<double> reporter, peer, bare, python, plain, ratios;
    for (int round = 0; round < rounds; ++round) {
        double r = 0, c = 0, b = 0, p = 0, q = 0;
        // The reporter and the peer back to back, swapping order each
        // round; the reference roads before, between or after them.
        const auto pair = [&] {
            if (round % 2 == 0) {
                r = reporterRoad(rig, count);
                c = peerRoad(datagrams, sink.port());
            } else {
                c = peerRoad(datagrams, sink.port());
                r = reporterRoad(rig, count);
            }
        };
        const auto references = [&] {
            b = bareRoad(datagrams, sink.port());
            p = pythonRoad(sink.port(), count, false);
            q = pythonRoad(sink.port(), count, true);
        };
        if (round % 4 < 2) {
            pair();
            references();
        } else {
            references();
            pair();
        }
        reporter.push_back(r);
        peer.push_back(c);
        bare.push_back(b);
        python.push_back(p);
        plain.push_back(q);
        ratios.push_back(c > 0 ? r / c : 0);
        std::printf("round %d (%s first): reporter %.0f/s, peer %.0f/s, reporter/peer %.2f | bare sendto %.0f/s, "
                    "python %.0f/s, plain python %.0f/s\n",
                    round + 1, round % 2 == 0 ? "reporter" : "peer", r, c, ratios.back(), b, p, q);
    }
    const Figures r = figures(reporter), c = figures(peer), b = figures(bare), p = figures(python),
                  q = figures(plain), ratio = figures(ratios);
    std::printf("datagrams per second over %d rounds of %d (min / median / max):\n", rounds, count);
    std::printf("  reporter     %9.0f %9.0f %9.0f\n", r.min, r.median, r.max);
    std::printf("  peer (C)     %9.0f %9.0f %9.0f\n", c.min, c.median, c.max);
    std::printf("  bare sendto  %9.0f %9.0f %9.0f   (reads no acknowledgements)\n", b.min, b.median, b.max);
    std::printf("  python3      %9.0f %9.0f %9.0f\n", p.min, p.median, p.max);
    std::printf("  plain python %9.0f %9.0f %9.0f\n", q.min, q.median, q.max);
    std::printf("reporter / peer per round: min %.2f, median %.2f, max %.2f; goal %.2f: %s\n", ratio.min, ratio.median,
                ratio.max, kGoal, ratio.median >= kGoal ? "met" : "not met");
    std::printf("medians: reporter / peer %.2f, reporter / bare %.2f, reporter / python %.2f, reporter / plain python "
                "%.2f\n",
                c.median > 0 ? r.median / c.median : 0.0, r.median / b.median, p.median > 0 ? r.median / p.median : 0.0,
                q.median > 0 ? r.median / q.median : 0.0);
    std::printf("sink received %llu datagrams\n", static_cast<unsigned long long>(sink.received()));
    ::unsetenv(kReportServersVariable);
    ::unsetenv(kReportHostVariable);
    return 0;
}
