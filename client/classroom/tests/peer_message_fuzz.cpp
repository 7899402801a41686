// The peer's signalling "message" events as the classroom hands them to the
// peer library: every record it builds has its texts ended inside their
// fields whatever the event held, and the library takes or refuses it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peer_signal.h"

namespace {

void Ignore(int, void*) {}

bool Ready() {
    return InitModule(Ignore, 0, 0) == 0 && InitWebrtcModule(0, 0) == 0 &&
           InitPeerConnection(1, nullptr, nullptr, 2) == 0;
}

bool Ended(const char* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Ready();
    if (!ready) return 0;
    const WebRTCMessageNode node(std::string(reinterpret_cast<const char*>(data), size));
    TandemaPeerSignal record;
    const SOUI::PeerSignalKind kind = SOUI::PeerSignalFromMessage(node, 1, &record);
    if (!Ended(record.type, sizeof record.type) || !Ended(record.sdp_mid, sizeof record.sdp_mid) ||
        !Ended(record.sdp, sizeof record.sdp) || record.peer_id != 1)
        std::abort();
    if (kind == SOUI::PeerSignalKind::Description) {
        SetRemoteSdp(&record);
    } else if (kind == SOUI::PeerSignalKind::Candidate) {
        // A connection keeps a bounded list: once full, reopen it.
        if (AddIceCandidate(&record) != 0 && UnInitPeerConnection(1) == 0)
            InitPeerConnection(1, nullptr, nullptr, 2);
    } else if (record.type[0] != '\0' || record.sdp[0] != '\0') {
        std::abort();
    }
    return 0;
}
