#pragma once
// The policy service: the parameters the configuration server publishes for
// this engine. A valid policy in the cache is applied at once; otherwise four
// documents (global, device type, vendor, SDK version) are fetched over plain
// HTTP, merged by priority, cached for a day and handed to the parameter
// registry when their "policyVersion" changed. A repeating timer refreshes an
// expired policy and retries failed cycles.
//
// Lives on the engine thread with its call context; the look-up, HTTP and
// timer callbacks arrive on that thread's loop. Destroying the service
// abandons what is in flight: no handler runs afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache_types.h"
#include "http_client.h"
#include "ip_address.h"
#include "service_endpoints.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;
class DnsRequest;

// Every byte of a compressed parameter text is masked with this.
constexpr uint8_t kPolicyMask = 0x5E;

class PolicyService {
public:
    // Priorities of the four documents; a later one overrides an earlier one.
    enum Priority : int { kGlobal = 1, kDeviceType = 2, kVendor = 3, kVersion = 4 };

    // Without an engine context, or with `options.fetch` false, the service
    // only keeps the override byte and applies what it is handed.
    PolicyService(CallContext& context, bool localOverride, const ServiceOptions& options = {});
    virtual ~PolicyService();
    PolicyService(const PolicyService&) = delete;
    PolicyService& operator=(const PolicyService&) = delete;

    // One that fetches nothing, for call contexts whose tests are not about
    // policies.
    static std::unique_ptr<PolicyService> idle(CallContext& context, bool localOverride);

    bool localOverride() const { return localOverride_ != 0; }
    void setLocalOverride(bool on) { localOverride_ = on ? 1 : 0; }

    // A document's parameters, due to be applied: quietly through the
    // registry (kept pending for owners to come), unless the local file won.
    void applyParameters(const std::string& params);

    // The policy body: a PolicyDocument carrying params; false otherwise.
    static bool parseDocument(cache::PolicyDocument& document, const std::string& body);
    // Deflates the text and masks it into the document's params; false (the
    // document unchanged) when the text cannot be compressed.
    static bool encodeParams(cache::PolicyDocument& document, const std::string& text);
    // Unmasks and inflates; false for empty params, a broken stream or a text
    // over 64 KiB.
    static bool decodeParams(std::string& out, const std::string& params);
    // The index value for the device string: the longest member name the
    // string begins with (the first of equal length), when its value is a
    // string; else empty.
    static std::string deviceTypeFor(const std::string& indexJson, const std::string& device);

    const std::string& appliedVersion() const { return appliedVersion_; }
    // The address the requests go to, as they name it.
    std::string serverAddressText() const;

private:
    void onHostResolved(int error, const std::vector<std::string>& addresses);
    void checkCachedPolicy();
    void fetchPolicies();
    void startRequest(std::unique_ptr<commons::http_client>& client, const std::string& path,
                      void (PolicyService::*handler)(int), const std::string& host);
    void readResponse(std::unique_ptr<commons::http_client>& client, const char* name, std::string& body, int code);
    void onDeviceIndexResponse(int code);
    void onPolicyResponse(std::unique_ptr<commons::http_client>& client, const char* name, int priority, int code);
    void onGlobalPolicyResponse(int code);
    void onDeviceTypePolicyResponse(int code);
    void onVendorPolicyResponse(int code);
    void onVersionPolicyResponse(int code);
    void updatePriority(const std::string& body, int priority);
    void applyPolicy(const std::string& params);
    void savePolicy(const std::string& params);
    void onRefreshTimer();
    bool active() const { return fetch_; }

    CallContext& context_;
    uint8_t localOverride_;
    std::string appliedVersion_;
    std::unique_ptr<DnsRequest> hostLookup_;
    std::vector<std::string> resolvedAddresses_;
    std::string configHost_;
    commons::ip::sockaddr_t configAddress_;
    std::unique_ptr<commons::http_client> indexClient_;
    std::unique_ptr<commons::http_client> globalClient_;
    std::unique_ptr<commons::http_client> deviceTypeClient_;
    std::unique_ptr<commons::http_client> vendorClient_;
    std::unique_ptr<commons::http_client> versionClient_;
    std::unique_ptr<commons::timer> refreshTimer_;
    std::map<int, std::string> collected_;
    bool fetch_;
    uint16_t configPort_ = kServicePort;
    ServiceTimings timings_;
};

}  // namespace orvex::rtc
