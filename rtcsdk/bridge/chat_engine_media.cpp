// The engine's frames and notices and the received media. Not carried yet:
// every received packet passes on, and what the engine hands over is dropped.
#include "chat_engine.h"

namespace orvex::rtc::che {

namespace {
constexpr int kNotLoaded = -7;
}  // namespace

int ChatEngine::onAudioPacket(audio_packet_t&) { return 0; }
int ChatEngine::onVideoPacket(video_packet_t&) { return 0; }
int ChatEngine::onVideoRtcp(uint32_t, const std::string&) { return videoEngine_ != nullptr ? 0 : kNotLoaded; }
int ChatEngine::sendAudioFrame(const uint8_t*, uint16_t, uint8_t, uint8_t, uint32_t, uint16_t) { return 0; }
int ChatEngine::sendVideoFrame(const media::VideoFrameDesc&) { return 0; }
int ChatEngine::sendVideoRtcp(unsigned, const uint8_t*, int length) { return static_cast<uint16_t>(length); }
void ChatEngine::onFirstRemoteFrame(intptr_t, unsigned, int, int) {}
void ChatEngine::onFirstLocalFrame(int, int) {}
void ChatEngine::onFirstRemoteFrameDecoded(unsigned, int, int) {}
void ChatEngine::onRemoteVideoInterrupted(unsigned) {}
void ChatEngine::onVideoStat(const media::LocalVideoStat&, const media::RemoteVideoStat*, int) {}
void ChatEngine::onStreamSwitchRequest(unsigned, int) {}
void ChatEngine::onViewSizeChanged(unsigned, int, int) {}
int ChatEngine::onJitterStatistics(unsigned, const media::JitterRecord&) { return 0; }
int ChatEngine::checkVolumeArgs(int, int) { return 0; }
int ChatEngine::onVolumeIndication(const media::SpeakerVolume*, int, int) { return 0; }
void ChatEngine::onEngineNotice(intptr_t) {}
void ChatEngine::onEngineError(int) {}
void ChatEngine::onEngineWarning(int) {}
void ChatEngine::onEngineEvent(int) {}
void ChatEngine::onTextNotice1(const char*, intptr_t, intptr_t) {}
void ChatEngine::onTextNotice2(const char*, intptr_t, intptr_t) {}

}  // namespace orvex::rtc::che
