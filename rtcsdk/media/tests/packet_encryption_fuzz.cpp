// Feeds outside bytes to packet encryption as received audio or video
// payloads, and checks that any payload the media engine could hand over
// comes back whole from its own encryption. The first byte picks the medium,
// the next two the sequence number; the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "call_context.h"
#include "call_parameters.h"
#include "engine_commands.h"
#include "network_monitor.h"
#include "packet_encryption.h"
#include "parameter_registry.h"
#include "rtc_context.h"

namespace {

using namespace orvex::rtc;

struct Call {
    Call() {
        record.appId = "app";
        context = std::make_unique<RtcContext>(nullptr, record, [](orvex::commons::network::network_report report) {
            return std::unique_ptr<orvex::commons::network::network_watcher>(
                new orvex::commons::network::fake_network_watcher(std::move(report)));
        });
        // mkdtemp writes the final name into this array, so it has to be writable memory. If no
        // folder can be made, /tmp itself is used.
        char folder[] = "/tmp/media_fuzz_XXXXXX";
        protocol::CmdStartService start;
        start.dataDirectory = mkdtemp(folder) ? folder : "/tmp";
        context->startService(start);
        call = std::make_unique<CallContext>(context.get(), *context->parameterRegistry());
        call->channelName = "lesson";
        context->parameterRegistry()->setParameters(R"({"rtc.encryption.master_key":"secret"})", false, true);
        encryption = std::make_unique<PacketEncryption>(*call);
        // The channel name and master key are set before this point. Stopping here keeps any input
        // from running without cipher contexts.
        if (!encryption->cipherContexts()) std::abort();
    }
    // Members are destroyed in reverse order, so encryption goes before the call it was given, and
    // the call before its context. Keep this order when adding members.
    RtcEngineContextEx record;
    std::unique_ptr<RtcContext> context;
    std::unique_ptr<CallContext> call;
    std::unique_ptr<PacketEncryption> encryption;
};

// The overloads give both media one name, so run can be written once for either packet type.
int filter(PacketEncryption& e, audio_packet_t& p) { return e.onAudioPacket(p); }
int filter(PacketEncryption& e, video_packet_t& p) { return e.onVideoPacket(p); }

template <class Packet>
void run(PacketEncryption& encryption, uint32_t seq, const std::vector<uint8_t>& bytes) {
    Packet received;
    received.uid = 9;
    received.seq = seq;
    received.payload = bytes;
    // Audio with sourceFlag 0 passes through unencrypted, which would leave nothing to check.
    if constexpr (std::is_same_v<Packet, audio_packet_t>) received.sourceFlag = 1;
    const bool decrypted = filter(encryption, received) == 0;
    // Arbitrary bytes may be refused or accepted, but a decrypted payload must never be longer
    // than what came in.
    if (decrypted && received.payload.size() > bytes.size()) std::abort();

    Packet sent = received;
    // A uid of 0 makes the filter treat the packet as sent; 9 makes it a received one.
    sent.uid = 0;
    sent.payload = bytes;
    if (filter(encryption, sent) != 0) {
        // Refusal is accepted only for an empty payload or one above 1416 bytes.
        if (!bytes.empty() && bytes.size() <= 1416) std::abort();
        return;
    }
    sent.uid = 9;
    if (filter(encryption, sent) != 0 || sent.payload != bytes) std::abort();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the whole run, so counters and other state carry over
    // from one input to the next.
    static Call call;
    if (size < 3) return 0;
    const uint32_t seq = uint32_t(data[1]) | uint32_t(data[2]) << 8;
    const std::vector<uint8_t> bytes(data + 3, data + size);
    if (data[0] & 1) {
        run<video_packet_t>(*call.encryption, seq, bytes);
    } else {
        run<audio_packet_t>(*call.encryption, seq, bytes);
    }
    return 0;
}
