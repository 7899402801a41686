/*
 * Owns the engine-wide services and the task contexts, and fixes the order in which they start,
 * replace one another and go. The event loop, resolver and network monitor exist from
 * construction; plugins come with the start command, while the report service and the profile
 * document are made on first request. Look-ups go through the cache manager or straight to the
 * resolver, with the address family taken from the monitor's current state. The lazy creation
 * takes no lock, so it relies on callers staying on the engine thread.
 */
#include "rtc_context.h"

#include "call_view.h"
#include "engine_commands.h"
#include "ip_address.h"
#include "log.h"
#include "network_info_system.h"
#include "orvex_media_engine.h"
#include "plugin_manager.h"
#include "report_service.h"
#include "system_helpers.h"
#include "video_profiles.h"

namespace orvex::rtc {

namespace {

constexpr int kEventPriorities = 4;
constexpr int kSocketStream = 1;
constexpr int kProtocolTcp = 6;

}  // namespace

RtcContext::RtcContext(RtcEngine* engine, const RtcEngineContextEx& context,
                       commons::network::watcher_factory watcher, NetworkMonitor::platform_hook hook)
    : appId_(context.appId ? context.appId : ""),
      deviceInfo_(commons::get_device_info()),
      eventEngine_(false),
      cacheManager_(this),
      notification_(this, context.eventHandler, context.isExHandler),
      registry_(&notification_),
      engine_(engine),
      contextValue_(context.context) {
    // Set before any service registers events: libevent refuses to change the number of priorities
    // while events are active.
    eventEngine_.set_priorities(kEventPriorities);
    dnsResolver_ = std::make_unique<commons::dns_resolver>();
    // Tests install the fake provider before the engine exists.
    commons::network::install_network_info_provider_if_unset([] {
        auto provider = std::make_shared<commons::network::system_network_info_provider>();
        return provider->available() ? provider : nullptr;
    });
    networkMonitor_ = std::make_unique<NetworkMonitor>(this, &eventEngine_, std::move(hook),
                                                       std::move(watcher));
    // Runs once the member is assigned, so code reached from refresh finds the monitor through the
    // context.
    networkMonitor_->refresh();
}

// Each task is deleted with its map entry still present but already null, so a look-up of its id
// from its own destructor yields null.
RtcContext::~RtcContext() {
    // The call context goes first: it still reaches the services below.
    for (auto it = tasks_.begin(); it != tasks_.end(); it = tasks_.erase(it)) it->second.reset();
    networkMonitor_.reset();
    // The service can hold a DnsRequest, whose destructor cancels on dnsResolver_, so the resolver
    // must outlive it. Later steps must not call getReportService, which would build a new one.
    reportService_.reset();
    pluginManager_.reset();
    mediaEngineContext_.reset();
    profile_.reset();
    // The members follow in reverse order: the data streams, the registry,
    // the notification, the cache manager (which saves its file), the DNS
    // resolver and the event loop.
}

// The task must not be null. It is owned from the first line, and an earlier task of the same id
// is fully gone before the new one is registered.
bool RtcContext::addTaskContext(ITaskContext* task) {
    std::unique_ptr<ITaskContext> owned(task);
    const int id = owned->serviceId();
    auto it = tasks_.find(id);
    if (it != tasks_.end()) {
        notification_.onTaskContextRemoved(it->second.get());
        // Taken out of the map before deletion, so code run by the old task's destructor finds no
        // task under this id.
        std::unique_ptr<ITaskContext> earlier = std::move(it->second);
        tasks_.erase(it);
        earlier.reset();
    }
    // Kept as a raw pointer because owned is null after the move; the listener hears of the task
    // once it can be looked up.
    ITaskContext* added = owned.get();
    tasks_.emplace(id, std::move(owned));
    notification_.onTaskContextAdded(added);
    return true;
}

bool RtcContext::removeTaskContext(int serviceId) {
    auto it = tasks_.find(serviceId);
    if (it == tasks_.end()) return false;
    // Told while the task is still alive and registered; it is then unregistered, and deleted
    // last.
    notification_.onTaskContextRemoved(it->second.get());
    std::unique_ptr<ITaskContext> task = std::move(it->second);
    tasks_.erase(it);
    task.reset();
    return true;
}

ITaskContext* RtcContext::getTaskContext(int serviceId) const {
    auto it = tasks_.find(serviceId);
    return it == tasks_.end() ? nullptr : it->second.get();
}

std::vector<int32_t>* RtcContext::callReportCounters() {
    // The cast gives null both when no task has the id and when the task is not a CallView.
    auto* call = dynamic_cast<CallView*>(getTaskContext(kCallTaskId));
    return call ? call->reportCounters() : nullptr;
}

void RtcContext::startService(const protocol::CmdStartService& command) {
    // Set before the cache manager opens, since that holds this context and can read the folder
    // from it.
    dataDirectory_ = command.dataDirectory;
    cacheManager_.open();
    auto plugins = std::make_unique<commons::plugin_manager>(engine_, command.pluginDirectory);
    // The new manager is complete before it takes the member's place; the earlier one is deleted
    // on return.
    std::swap(pluginManager_, plugins);
}

void RtcContext::stopService() {
    pluginManager_.reset();
    eventEngine_.stop();
}

ReportService* RtcContext::getReportService() {
    if (!reportService_) reportService_ = std::make_unique<ReportService>(this);
    return reportService_.get();
}

commons::cjson::JsonWrapper* RtcContext::getProfile() {
    if (!profile_) profile_ = std::make_unique<commons::cjson::JsonWrapper>();
    return profile_.get();
}

// Takes ownership and deletes the earlier document, so pointers from getProfile must not be kept
// across this call. After a null, the next getProfile creates an empty document.
void RtcContext::setProfile(commons::cjson::JsonWrapper* profile) { profile_.reset(profile); }

void RtcContext::setMediaEngineContext(std::unique_ptr<IMediaEngineContext> context) {
    mediaEngineContext_ = std::move(context);
}

std::unique_ptr<DnsRequest> RtcContext::queryDns(uint32_t key, const std::string& host, DnsAnswerCallback callback,
                                                 bool useCache) {
    if (useCache) return cacheManager_.queryDns(key, host, std::move(callback));
    if (!dnsResolver_) return nullptr;
    auto forward = [host, callback = std::move(callback)](int error, const std::vector<std::string>& addresses) {
        if (callback) callback(error, addresses);
    };
    // A copy that lives until this function returns; the query gets a pointer to it.
    const std::vector<std::string> servers = networkMonitor_->current().dns_servers;
    dnsResolver_->query(key, std::move(forward), eventEngine_.base(), host, &servers, getPreferredAddressFamily(),
                        kSocketStream, kProtocolTcp, 0);
    // Holds the key the query was made with. A caller that discards the result cancels the look-up
    // at once, and two pending look-ups need different keys.
    return std::make_unique<DnsRequest>(dnsResolver_.get(), key);
}

int RtcContext::getPreferredAddressFamily() const {
    const auto& info = networkMonitor_->current();
    if (info.type != commons::network::kNetworkLan && info.type != commons::network::kNetworkWifi) return kFamilyIpv4;
    // Wi-Fi with an IPv4 address and gateway gives 2 even beside a global IPv6 address; without
    // the gateway, that IPv6 address makes it 23. A mobile network has already returned 2.
    if (!info.ipv4.empty() && !info.gateway_ipv4.empty()) return kFamilyIpv4;
    return info.has_global_ipv6() ? kFamilyIpv6 : kFamilyIpv4;
}

bool RtcContext::getVideoProfile(int profile, bool landscape, VideoEncoderConfig& out) {
    return che::findVideoProfile(*this, profile, landscape, out);
}

void RtcContext::setCustomVideoProfile(int width, int height, int frameRate, int bitrateKbps) {
    che::setCustomVideoProfile(width, height, frameRate, bitrateKbps);
}

namespace che {

// The argument type selects the overload: this one passes on the document, which getProfile never
// returns as null.
bool findVideoProfile(RtcContext& context, int32_t profileId, bool landscape, VideoEncoderConfig& out) {
    return findVideoProfile(*context.getProfile(), profileId, landscape, out);
}

bool getAudioEngineBool(RtcContext& context, const char* key, bool defaultValue) {
    return getAudioEngineBool(*context.getProfile(), key, defaultValue);
}

int32_t getAudioEngineInt(RtcContext& context, const char* key, int32_t defaultValue) {
    return getAudioEngineInt(*context.getProfile(), key, defaultValue);
}

bool getAudioEngineAppFlag(RtcContext& context, bool defaultValue) {
    return getAudioEngineAppFlag(*context.getProfile(), defaultValue);
}

int32_t getMaxBitRateSupported(RtcContext& context, int32_t defaultValue) {
    return getMaxBitRateSupported(*context.getProfile(), defaultValue);
}

}  // namespace che

}  // namespace orvex::rtc
