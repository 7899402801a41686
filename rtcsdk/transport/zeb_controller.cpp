#include "zeb_controller.h"

#include "call_context.h"
#include "call_manager.h"
#include "event_engine.h"
#include "log.h"
#include "rtc_context.h"

namespace orvex::rtc {

std::atomic<int> ZebController::joinDelayMs{ZebController::kDefaultJoinDelayMs};

ZebController::ZebController(CallContext& context) : context_(context) {
    context_.joinChannelSignal.connect(this, &ZebController::onJoinChannel);
}

ZebController::~ZebController() { loginTimer_.reset(); }

void ZebController::onJoinChannel(const protocol::CmdJoinChannel&) {
    const int delay = joinDelayMs.load();
    if (delay < 0 || !context_.context) return;
    loginTimer_ = context_.context->createTimer([this] { onLoggedIn(); }, uint64_t(delay), false);
    loginTimer_->schedule(uint64_t(delay));
}

void ZebController::onLoggedIn() {
    loginTimer_.reset();
    joined = true;
    loggedIn = 1;
    if (!context_.callManager) return;
    context_.callManager->onLinkStateChanged(0, 0);
    context_.callManager->onChannelJoined(0);
}

int ZebController::sendAudioPacket(audio_packet_t&) { return 0; }
int ZebController::sendVideoPacket(video_packet_t&) { return 0; }
int ZebController::sendBroadcastPacket(const std::string&) { return 0; }
int ZebController::sendBroadcastPacket3(rtc_packet_t&) { return 0; }
int ZebController::sendPacket(const std::string&) { return 0; }
int ZebController::sendStreamMessage(data_stream_packet_t&) { return 0; }
int ZebController::sendStreamMessageSync(data_stream_sync_packet_t&) { return 0; }
int ZebController::sendUserReport(commons::packet&) { return 0; }
int ZebController::sendVideoRexferRequest(uint32_t, int, const std::vector<uint16_t>&) { return 0; }

int ZebController::setChannelCount(int count) {
    if (count < 0) return -2;
    channelCount = count;
    return 0;
}

int ZebController::shutdownChannel(int id) {
    if (id < 0 || id >= channelCount) {
        commons::log(2, "[zeb] cannot find zeb %d to shut down", id);
        return -2;
    }
    commons::log(1, "[zeb] shut down zeb %d", id);
    return 0;
}

}  // namespace orvex::rtc
