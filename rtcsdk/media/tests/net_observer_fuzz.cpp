// Feeds outside bytes to the network observer as a peer's observer packet
// (the payload of a PNetOb broadcast).
#include <cstdint>
#include <memory>
#include <string>

#include "call_context.h"
#include "net_observer.h"
#include "network_monitor.h"
#include "rtc_context.h"

namespace {

using namespace orvex::rtc;

// The call keeps a raw pointer to the context and the observer is built on the call, so the
// destructor takes them down in reverse: observer, call, context. The observer is a raw pointer
// given back through release().
struct Call {
    Call() {
        record.appId = "app";
        context = std::make_unique<RtcContext>(nullptr, record, [](orvex::commons::network::network_report report) {
            return std::unique_ptr<orvex::commons::network::network_watcher>(
                new orvex::commons::network::fake_network_watcher(std::move(report)));
        });
        call = std::make_unique<CallContext>(context.get(), *context->parameterRegistry());
        observer = netob::createNetObserver(*call);
    }
    ~Call() {
        observer->release();
        call.reset();
        context.reset();
    }
    RtcEngineContextEx record;
    std::unique_ptr<RtcContext> context;
    std::unique_ptr<CallContext> call;
    netob::INetObserver* observer = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the whole run, so what one input leaves behind is
    // there for the next.
    static Call call;
    // Passing the size keeps zero bytes inside the text.
    call.observer->onNetObText(7, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
