// Descriptions and candidates as records from the signalling server: the
// first byte picks the call and the peer, the rest fills the record's fields
// (type, mid, text; the index from the next four bytes). Nothing may read
// outside a record, and a refused call changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "private_network.h"
#include "tandema.h"

namespace {

void Ignore(int, void*) {}

bool Ready() {
    // Far candidates name any address, and the connections check them: only
    // inside a namespace of their own.
    const std::string& failure = testsupport::EnterPrivateNetwork();
    if (!failure.empty()) {
        std::fprintf(stderr, "skipped: %s\n", failure.c_str());
        std::exit(77);
    }
    if (InitModule(Ignore, 0, 0) != 0 || InitWebrtcModule(0, 0) != 0) return false;
    return InitPeerConnection(1, nullptr, nullptr, 2) == 0 && InitPeerConnection(2, nullptr, nullptr, 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Ready();
    if (!ready || size < 1) return 0;
    const uint8_t op = data[0];
    TandemaPeerSignal record;
    std::memset(&record, 0, sizeof record);
    record.peer_id = 1 + (op >> 4) % 3;  // 3: no such peer
    record.reserved = -1;
    size_t at = 1;
    if (size >= at + 4) {
        std::memcpy(&record.sdp_mline_index, data + at, 4);
        at += 4;
    }
    // Fields filled in order, each up to its width, unterminated if the bytes say so.
    for (auto [field, width] : {std::pair<char*, size_t>{record.type, sizeof record.type},
                                {record.sdp_mid, sizeof record.sdp_mid}, {record.sdp, sizeof record.sdp}}) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, 0, size - at));
        const size_t n = end ? static_cast<size_t>(end - (data + at)) : size - at;
        std::memcpy(field, data + at, n < width ? n : width);
        at += n < width ? n : width;
        if (end && at < size && data[at] == 0) ++at;
    }
    switch (op & 0x0F) {
        case 0: SetRemoteSdp(&record); break;
        case 1: AddIceCandidate(&record); break;
        case 2: CreateOffer(record.peer_id); break;
        case 3:
            // A peer closed and opened again: its lists start empty.
            if (UnInitPeerConnection(record.peer_id) == 0) InitPeerConnection(record.peer_id, nullptr, nullptr, 2);
            break;
        default: AddIceCandidate(&record); SetRemoteSdp(&record); break;
    }
    if (std::strlen(tandema_debug_state()) == 0) std::abort();
    return 0;
}
