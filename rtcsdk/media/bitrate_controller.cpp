/*
 * Steers the video encoder's target bit rate by the presenter reports of a call. The constructor
 * subscribes to the report signal and takes the profile's bit rate, if there is one, as both the
 * first target and the reference for later raises.
 */
#include "bitrate_controller.h"

#include "call_context.h"
#include "media_engine.h"
#include "transport_records.h"

namespace orvex::pacing {

namespace {

constexpr uint8_t kCleanBelow = 5;
constexpr uint8_t kLoadedFrom = 15;
constexpr int kRaiseMargin = 20;

}  // namespace

BitrateController::BitrateController(rtc::CallContext& context) : context_(context) {
    context_.presenterReportSignal.connect(this, &BitrateController::onPresenterReport);
    rtc::VideoEncoderConfig profile;
    if (context_.getVideoProfile(profile)) maxBitrate_ = currentBitrate_ = profile.bitrateKbps;
}

BitrateController::~BitrateController() = default;

void BitrateController::onPresenterReport(int, const rtc::protocol::PPresenterReport& report) {
    ++reports_;
    if (report.records.empty()) return;
    const rtc::protocol::PresenterRecord& last = report.records.back();
    const int x = last.second;
    const int y = last.third;
    // Values from 5 to 14 fall between the two branches and leave the target alone.
    if (last.byte < kCleanBelow) {
        if (currentBitrate_ >= int(maxBitrate_ * 0.95)) return;
        // Never capped at the maximum: one step from just below 95 % ends above it.
        const int raised = int((x < currentBitrate_ ? x : currentBitrate_) * 1.1);
        // The margin suppresses small steps: from 500 with x at 700 the result is 550, above 520,
        // and is set; from 200 it is 220, not above 220, and is dropped.
        if (raised > currentBitrate_ + kRaiseMargin) setBitrate(raised);
    } else if (last.byte >= kLoadedFrom) {
        setBitrate(int((y < currentBitrate_ ? y : currentBitrate_) * 1.05));
    }
}

void BitrateController::setBitrate(int kbps) {
    rtc::VideoEncoderConfig config;
    config.bitrateKbps = kbps;
    // The engine's answer changes nothing: the target is what was asked for.
    if (context_.mediaEngine) context_.mediaEngine->setVideoEncoderConfig(config);
    currentBitrate_ = kbps;
}

}  // namespace orvex::pacing
