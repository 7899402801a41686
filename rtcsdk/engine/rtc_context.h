#pragma once
// The engine-wide context, one per engine: the worker's event loop and every
// service that lives as long as the engine (DNS, network monitor, plugins,
// cache, report service, notification, parameter registry, profile, data
// streams) and the registered task contexts (the call context, id 2).
//
// Built and destroyed on the application's thread while "RtcEngineThread"
// does not run; in between everything but the data-stream table (own mutex),
// the packet observer and the video-profile lookup is used on that thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "cache_manager.h"
#include "data_streams.h"
#include "dns_resolver.h"
#include "engine_notification.h"
#include "event_engine.h"
#include "json_wrapper.h"
#include "media_engine.h"
#include "network_monitor.h"
#include "parameter_registry.h"
#include "rtc_engine_context.h"
#include "task_context.h"

namespace orvex::commons {
class plugin_manager;
}

namespace orvex::rtc {

class IMediaEngineContext;
class IPacketObserver;
class ReportService;
class RtcEngine;
namespace protocol {
struct CmdStartService;
}

constexpr int kFamilyIpv4 = 2;
constexpr int kFamilyIpv6 = 23;
constexpr int kCallTaskId = 2;

// A caller's hold on one pending host look-up; deleting it cancels the
// look-up, whose callback then never runs. Delete it before the context.
class DnsRequest {
public:
    DnsRequest(commons::dns_resolver* resolver, uint32_t key) : resolver_(resolver), key_(key) {}
    ~DnsRequest() { resolver_->cancel({resolver_, key_}); }
    DnsRequest(const DnsRequest&) = delete;
    DnsRequest& operator=(const DnsRequest&) = delete;
    uint32_t key() const { return key_; }

private:
    commons::dns_resolver* resolver_;
    uint32_t key_;
};

class RtcContext final : public NotificationContext {
public:
    // The network monitor's watcher comes from `watcher`; tests pass one that
    // never fires.
    // `hook` takes the watcher's records (the engine queues them as commands).
    RtcContext(RtcEngine* engine, const RtcEngineContextEx& context,
               commons::network::watcher_factory watcher = commons::network::netlink_watcher_factory(),
               NetworkMonitor::platform_hook hook = {});
    ~RtcContext();
    RtcContext(const RtcContext&) = delete;
    RtcContext& operator=(const RtcContext&) = delete;

    // Ownership passes; a task of an id already registered replaces (and
    // deletes) the earlier one. Always true.
    bool addTaskContext(ITaskContext* task);
    // False when no task of that id is registered.
    bool removeTaskContext(int serviceId);
    ITaskContext* getTaskContext(int serviceId) const;

    // Data folder, cache, plugins.
    void startService(const protocol::CmdStartService& command);
    // Unloads the plugins and breaks the worker's loop.
    void stopService();

    ReportService* getReportService();
    commons::cjson::JsonWrapper* getProfile();
    void setProfile(commons::cjson::JsonWrapper* profile);

    // With `useCache` the cache manager answers (see CacheManager::queryDns);
    // without it the resolver asks with the preferred family. Null when
    // nothing is pending for the caller.
    std::unique_ptr<DnsRequest> queryDns(uint32_t key, const std::string& host, DnsAnswerCallback callback,
                                         bool useCache);
    // 23 only on a LAN or Wi-Fi without a full IPv4 set-up but with a global
    // IPv6 address; else 2.
    int getPreferredAddressFamily() const;

    bool getVideoProfile(int profile, bool landscape, VideoEncoderConfig& out);
    void setCustomVideoProfile(int width, int height, int frameRate, int bitrateKbps);

    // Every call timer runs on the worker's loop (and a test's manual clock).
    std::unique_ptr<commons::timer> createTimer(std::function<void()> callback, uint64_t intervalMs, bool repeat) {
        return eventEngine_.create_timer(std::move(callback), intervalMs, repeat);
    }
    commons::traffic_record& traffic() { return eventEngine_.traffic; }

    // A key for DNS look-ups no other caller of this context uses.
    uint32_t newDnsKey() { return nextDnsKey_++; }

    const std::string& appId() const { return appId_; }
    const std::string& deviceInfo() const { return deviceInfo_; }
    void setDeviceInfo(const std::string& info) { deviceInfo_ = info; }
    const std::string& dataDirectory() const { return dataDirectory_; }
    commons::event_engine* eventEngine() { return &eventEngine_; }
    commons::dns_resolver* dnsResolver() const { return dnsResolver_.get(); }
    CacheManager* cacheManager() { return &cacheManager_; }
    RtcEngineNotification* notification() { return &notification_; }
    ParameterRegistry* parameterRegistry() { return &registry_; }
    NetworkMonitor* networkMonitor() const { return networkMonitor_.get(); }
    IMediaEngineContext* mediaEngineContext() const { return mediaEngineContext_.get(); }
    void setMediaEngineContext(std::unique_ptr<IMediaEngineContext> context);
    RtcEngine* engine() const { return engine_; }
    // Registered from the application's thread, read per packet on the media
    // engine's threads.
    IPacketObserver* packetObserver() const { return packetObserver_.load(std::memory_order_acquire); }
    void setPacketObserver(IPacketObserver* observer) { packetObserver_.store(observer, std::memory_order_release); }
    const std::atomic<IPacketObserver*>& packetObserverSlot() const { return packetObserver_; }
    uint32_t contextValue() const { return contextValue_; }
    commons::plugin_manager* pluginManager() const { return pluginManager_.get(); }
    DataStreamTable& dataStreams() { return dataStreams_; }

    // The running call's reporter counters; null outside a call or when the
    // call does not report.
    std::vector<int32_t>* callReportCounters() override;

private:
    std::string appId_;
    std::string deviceInfo_;
    std::string dataDirectory_;
    commons::event_engine eventEngine_;
    std::unique_ptr<commons::dns_resolver> dnsResolver_;
    std::unordered_map<int, std::unique_ptr<ITaskContext>> tasks_;
    std::unique_ptr<ReportService> reportService_;
    CacheManager cacheManager_;
    RtcEngineNotification notification_;
    ParameterRegistry registry_;
    std::unique_ptr<commons::cjson::JsonWrapper> profile_;
    std::unique_ptr<IMediaEngineContext> mediaEngineContext_;
    std::unique_ptr<NetworkMonitor> networkMonitor_;
    RtcEngine* engine_;
    std::atomic<IPacketObserver*> packetObserver_{nullptr};
    uint32_t contextValue_;
    std::unique_ptr<commons::plugin_manager> pluginManager_;
    DataStreamTable dataStreams_;
    uint32_t nextDnsKey_ = 1;
};

namespace che {
// The profile lookups over the context's profile document (created empty on
// first use).
bool findVideoProfile(RtcContext& context, int32_t profileId, bool landscape, VideoEncoderConfig& out);
bool getAudioEngineBool(RtcContext& context, const char* key, bool defaultValue);
int32_t getAudioEngineInt(RtcContext& context, const char* key, int32_t defaultValue);
bool getAudioEngineAppFlag(RtcContext& context, bool defaultValue);
int32_t getMaxBitRateSupported(RtcContext& context, int32_t defaultValue);
}  // namespace che

}  // namespace orvex::rtc
