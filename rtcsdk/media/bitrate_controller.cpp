#include "bitrate_controller.h"

#include "call_context.h"

namespace orvex::pacing {

BitrateController::BitrateController(rtc::CallContext& context) {
    context.presenterReportSignal.connect(this, &BitrateController::onPresenterReport);
}

BitrateController::~BitrateController() = default;

void BitrateController::onPresenterReport(int, const rtc::protocol::PPresenterReport&) { ++reports_; }

}  // namespace orvex::pacing
