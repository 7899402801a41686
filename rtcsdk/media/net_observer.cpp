#include "net_observer.h"

namespace orvex::rtc::netob {

INetObserver* createNetObserver(CallContext& context) { return new NetObserver(context); }

}  // namespace orvex::rtc::netob
