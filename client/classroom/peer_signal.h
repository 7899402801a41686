// The peer's signalling "message" as the record the peer library takes.
#pragma once

#include "tandema.h"
#include "webrtc_nodes.h"

namespace SOUI {

enum class PeerSignalKind { None, Description, Candidate, MuteVideo, UnmuteVideo };

// Fills record (zeroed first) for peerId from the message: an offer or answer
// with line breaks that some peers escape twice restored, or a candidate;
// every text cut so its zero byte fits its field. The video track's mute
// switches and other types fill nothing.
PeerSignalKind PeerSignalFromMessage(const WebRTCMessageNode& node, int peerId, TandemaPeerSignal* record);

}  // namespace SOUI
