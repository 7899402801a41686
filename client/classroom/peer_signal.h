// The peer's signalling "message" as the record the peer library takes.
#pragma once

#include "tandema.h"
#include "webrtc_nodes.h"

namespace SOUI {

enum class PeerSignalKind { None, Description, DescriptionTooLong, Candidate, MuteVideo, UnmuteVideo };

// Fills record (zeroed first) for peerId from the message: an offer or answer
// with line breaks that some peers escape twice restored, or a candidate.
// A description that does not fit its field with the zero byte fills nothing
// (DescriptionTooLong); the other texts are cut to fit. The video track's
// mute switches and other types fill nothing.
PeerSignalKind PeerSignalFromMessage(const WebRTCMessageNode& node, int peerId, TandemaPeerSignal* record);

}  // namespace SOUI
