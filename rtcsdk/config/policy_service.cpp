/*
 * Gathers policy documents from a server over HTTP, merges them into one parameter text, keeps
 * that in the cache file and hands it to the parameter registry. Construction applies a cached
 * policy and starts a fetch cycle when it has expired or is absent. Response handlers feed a
 * shared collection keyed by priority; the fourth entry triggers merge, save and apply, in that
 * order. The device type policy takes two requests, since an index must first name its file. A
 * single refresh timer drives both retries and renewal after expiry.
 */
#include "policy_service.h"

#include <algorithm>
#include <cstring>

#include "cache_file.h"
#include "cache_manager.h"
#include "call_context.h"
#include "city_hash.h"
#include "clock.h"
#include "event_engine.h"
#include "json_wrapper.h"
#include "log.h"
#include "rtc_context.h"
#include "sdk_version.h"
#include "zip_helpers.h"

namespace orvex::rtc {

namespace {

constexpr int kHttpNotFound = 404;
constexpr int kReadPiece = 256;
// Takes part in the merge as a valid document with no settings, adding a 0 to the combined
// version.
constexpr char kEmptyPolicy[] = "{}";

int64_t nowS() { return int64_t(commons::system_time_s()); }

}  // namespace

// Fetching also needs an RtcContext, because DNS, timers, the event engine and the cache are all
// reached through it.
PolicyService::PolicyService(CallContext& context, bool localOverride, const ServiceOptions& options)
    : context_(context),
      localOverride_(localOverride ? 1 : 0),
      fetch_(options.fetch && context.context != nullptr),
      timings_(options.timings) {
    if (!active()) return;
    const ServiceEndpoint endpoint = policyEndpoint();
    configHost_ = endpoint.host;
    configPort_ = endpoint.port;
    configAddress_ = commons::ip::to_address(endpoint.address, configPort_);
    RtcContext* engine = context_.context;
    if (!configHost_.empty()) {
        hostLookup_ = engine->queryDns(
            engine->newDnsKey(), configHost_,
            [this](int error, const std::vector<std::string>& addresses) { onHostResolved(error, addresses); }, true);
    }
    // Must follow the endpoint setup: it may start requests at once, and their URLs are built from
    // configAddress_.
    checkCachedPolicy();
}

// These objects were created with callbacks that capture this, so they are released first, while
// the members those callbacks use still exist.
PolicyService::~PolicyService() {
    hostLookup_.reset();
    indexClient_.reset();
    globalClient_.reset();
    deviceTypeClient_.reset();
    vendorClient_.reset();
    versionClient_.reset();
    refreshTimer_.reset();
}

// With fetch off, applyParameters still works, as it needs only the override flag and the
// registry.
std::unique_ptr<PolicyService> PolicyService::idle(CallContext& context, bool localOverride) {
    ServiceOptions options;
    options.fetch = false;
    return std::make_unique<PolicyService>(context, localOverride, options);
}

void PolicyService::applyParameters(const std::string& params) {
    if (localOverride()) return;
    context_.parameterRegistry.setParameters(params, true, true);
}

// Until an answer arrives, requests use the address from policyEndpoint(); an error or an empty
// list leaves it in use. Answers are appended, so the first address received stays in front.
void PolicyService::onHostResolved(int error, const std::vector<std::string>& addresses) {
    if (error != 0 || addresses.empty()) return;
    resolvedAddresses_.insert(resolvedAddresses_.end(), addresses.begin(), addresses.end());
    // Requests in flight keep their address.
    configAddress_ = commons::ip::to_address(resolvedAddresses_.front(), configPort_);
}

void PolicyService::checkCachedPolicy() {
    const cache::CacheDocument& document = context_.context->cacheManager()->document();
    if (document.__isset.policy) {
        const cache::Policy policy = document.policy;
        // Expiry is not looked at here: an outdated policy still serves while its replacement is
        // fetched.
        if (policy.__isset.params && !localOverride()) applyPolicy(policy.params);
        if (policy.expired >= nowS()) return;
    }
    fetchPolicies();
}

void PolicyService::fetchPolicies() {
    commons::log(1, "[ps] starting");
    // Set before the requests, so a cycle that stays incomplete, because a document failed to
    // arrive, can be followed by another.
    refreshTimer_ = context_.context->createTimer([this] { onRefreshTimer(); }, timings_.policyCycleMs, true);
    const std::string& appId = context_.context->appId();
    // The vendor file is named by the decimal hash of the app id; another seed would ask for a
    // different file.
    const std::string vendor = std::to_string(CityHash64WithSeed(appId.data(), appId.size(), 7));
    startRequest(indexClient_, "/profile/policy/deviceType/index.apf", &PolicyService::onDeviceIndexResponse,
                 configHost_);
    startRequest(globalClient_, "/profile/policy/global/default.apf", &PolicyService::onGlobalPolicyResponse,
                 configHost_);
    startRequest(vendorClient_, "/profile/policy/vendor/" + vendor + ".apf", &PolicyService::onVendorPolicyResponse,
                 configHost_);
    startRequest(versionClient_, std::string("/profile/policy/version/") + kSdkVersion + ".apf",
                 &PolicyService::onVersionPolicyResponse, configHost_);
}

// The URL carries the numeric address while the host name is passed separately. Resetting first
// drops a request left from an earlier cycle. If the start fails, nothing is collected for this
// document, and the merge waits for a later cycle.
void PolicyService::startRequest(std::unique_ptr<commons::http_client>& client, const std::string& path,
                                 void (PolicyService::*handler)(int), const std::string& host) {
    const std::string url = "http://" + serverAddressText() + path;
    client.reset();
    client = std::make_unique<commons::http_client>(
        context_.context->eventEngine(), url, [this, handler](int code) { (this->*handler)(code); }, host);
    if (client->start() != 0) {
        commons::log(1, "[ps] http failed to init");
        client.reset();
    }
}

std::string PolicyService::serverAddressText() const {
    return serviceAddressText(configAddress_, context_.preferredFamily() == kFamilyIpv4);
}

// On any code but OK the body stays as passed in. The client is gone on return, so callers must
// not use it afterwards.
void PolicyService::readResponse(std::unique_ptr<commons::http_client>& client, const char* name, std::string& body,
                                 int code) {
    if (code != commons::kHttpOk) {
        commons::log(1, "[ps] error received, %s, err %d", name, code);
    } else {
        commons::log(1, "[ps] received ok, %s", name);
        char piece[kReadPiece];
        for (;;) {
            const int n = client ? client->read(piece, kReadPiece) : 0;
            // Zero and negative results both end the loop; a body cut short is left for the
            // decoding to judge.
            if (n < 1) break;
            body.append(piece, size_t(n));
        }
    }
    // Inside the client's own callback, which allows it.
    client.reset();
}

void PolicyService::onPolicyResponse(std::unique_ptr<commons::http_client>& client, const char* name, int priority,
                                     int code) {
    std::string body;
    readResponse(client, name, body, code);
    // A document the server does not have counts as an empty policy.
    if (code == kHttpNotFound) collected_.emplace(priority, kEmptyPolicy);
    // Needed even with an empty body: after a 404 the empty policy just stored may be the fourth
    // entry.
    updatePriority(body, priority);
}

void PolicyService::onGlobalPolicyResponse(int code) {
    onPolicyResponse(globalClient_, "globalPolicyRequest", kGlobal, code);
}
void PolicyService::onDeviceTypePolicyResponse(int code) {
    onPolicyResponse(deviceTypeClient_, "deviceTyepPolicyRequest", kDeviceType, code);
}
void PolicyService::onVendorPolicyResponse(int code) {
    onPolicyResponse(vendorClient_, "vendorPolicyRequest", kVendor, code);
}
void PolicyService::onVersionPolicyResponse(int code) {
    onPolicyResponse(versionClient_, "versionPolicyRequest", kVersion, code);
}

// Picks the member whose name is the longest prefix of the device. For "Pad-12" and the names "",
// "Pad" and "Pad-1", the lengths 0, 3 and 5 all match and the last wins. An empty name thus serves
// as the default.
std::string PolicyService::deviceTypeFor(const std::string& indexJson, const std::string& device) {
    commons::cjson::JsonWrapper index;
    index.parse(indexJson.c_str());
    if (!index.isValid()) return {};
    size_t best = 0;
    bool found = false;
    std::string value;
    for (auto member = index.child(); member.isValid(); member = member.next()) {
        const char* name = member.name();
        if (!name) continue;
        const size_t length = std::strlen(name);
        if (device.compare(0, length, name) != 0 || length > device.size()) continue;
        // The found flag lets a first match of length 0 count, which the length test alone would
        // drop. Among equal lengths the first stays.
        if (found && length <= best) continue;
        found = true;
        best = length;
        // A longer match with a non-string value still wins and gives an empty result, which the
        // caller takes as no policy for this device.
        value = member.isString() ? member.asString("") : "";
    }
    return value;
}

void PolicyService::onDeviceIndexResponse(int code) {
    std::string body;
    readResponse(indexClient_, "deviceIndexRequest", body, code);
    if (code == kHttpNotFound) {
        collected_.emplace(kDeviceType, kEmptyPolicy);
        updatePriority({}, kDeviceType);
        return;
    }
    // Other failures collect nothing, so the merge waits for a later cycle instead of going ahead
    // without the device type.
    if (code != commons::kHttpOk) return;
    cache::PolicyDocument document;
    std::string text;
    if (!parseDocument(document, body) || !decodeParams(text, document.params)) return;
    commons::cjson::JsonWrapper index;
    index.parse(text.c_str());
    // Checked here because deviceTypeFor returns an empty string both for a bad index and for an
    // unlisted device, and only the latter may count as an empty policy.
    if (!index.isValid()) return;
    const std::string name = deviceTypeFor(text, context_.context->deviceInfo());
    if (name.empty()) {
        collected_.emplace(kDeviceType, kEmptyPolicy);
        updatePriority({}, kDeviceType);
        return;
    }
    // This one names the server by the URL's host.
    startRequest(deviceTypeClient_, "/profile/policy/deviceType/" + name, &PolicyService::onDeviceTypePolicyResponse,
                 std::string());
}

void PolicyService::updatePriority(const std::string& body, int priority) {
    commons::log(1, "[ps] udpate priority: %d", priority);
    cache::PolicyDocument document;
    std::string text;
    // An entry of an earlier cycle stays.
    if (parseDocument(document, body) && decodeParams(text, document.params)) collected_.emplace(priority, text);
    // One entry each for global, device type, vendor and version; responses may come in any order.
    if (collected_.size() < 4) return;

    commons::cjson::JsonWrapper merged;
    std::string version;
    for (const auto& entry : collected_) {
        commons::cjson::JsonWrapper part;
        part.parse(entry.second.c_str());
        if (!part.isValid()) continue;
        version += std::to_string(part.getIntValue("configVersion", 0)) + ".";
        merged.merge(part);
    }
    if (!version.empty()) version.pop_back();
    merged.mergeFrom(("{\"policyVersion\":\"" + version + "\"}").c_str());

    cache::PolicyDocument out;
    const bool encoded = encodeParams(out, merged.toString(false));
    // Cleared even when encoding failed, so the next cycle gathers all four documents afresh.
    collected_.clear();
    if (!encoded) return;
    // Saved before applying: applyPolicy takes the expiry for its timer from the cache, and during
    // a call it returns early, leaving the saved copy for later.
    savePolicy(out.params);
    applyPolicy(out.params);
}

void PolicyService::savePolicy(const std::string& params) {
    cache::Policy policy;
    policy.__set_expired(nowS() + timings_.policyLifeS);
    policy.__set_params(params);
    CacheManager* cache = context_.context->cacheManager();
    cache->document().__set_policy(policy);
    cache->flush();
}

// Takes the masked, compressed form, as stored in the cache. Parameters are set only when the
// version differs from the one last applied, so changed content under the same version has no
// effect.
void PolicyService::applyPolicy(const std::string& params) {
    commons::log(1, "[ps] start to apply");
    // Applied by the first timer firing after the call.
    if (context_.callState == kCallInCall) return;
    std::string text;
    if (!decodeParams(text, params) || localOverride()) return;
    commons::cjson::JsonWrapper parsed;
    parsed.parse(text.c_str());
    std::string version;
    if (parsed.isValid()) {
        const char* named = parsed.hasString("policyVersion") ? parsed.getStringValue("policyVersion", "") : nullptr;
        // JSON without a policyVersion string gets this fixed version; text that is not JSON
        // leaves the version empty.
        version = named ? named : "0.0.0.0";
    }
    if (version != appliedVersion_) {
        applyParameters(text);
        appliedVersion_ = version;
        commons::log(1, "[ps] applied");
    }
    const int64_t expired = context_.context->cacheManager()->document().policy.expired;
    const int64_t now = nowS();
    if (expired > now) {
        // The minimum keeps a nearly expired policy from causing a very early timer: with 40
        // seconds left and a minimum of 60, it is set to 60000 ms. This replaces the timer of the
        // fetch cycle.
        const int64_t seconds = std::max(expired - now, timings_.policyMinRefreshS);
        refreshTimer_ = context_.context->createTimer([this] { onRefreshTimer(); }, uint64_t(seconds) * 1000, true);
    }
}

// On other networks nothing happens, not even applying a policy held back by a call. A policy
// still in date is applied again, which leaves unchanged parameters alone but renews the timer.
void PolicyService::onRefreshTimer() {
    const int type = context_.networkType();
    if (type != commons::network::kNetworkLan && type != commons::network::kNetworkWifi) return;
    const cache::Policy policy = context_.context->cacheManager()->document().policy;
    if (policy.expired >= nowS()) {
        applyPolicy(policy.params);
    } else {
        fetchPolicies();
    }
}

bool PolicyService::parseDocument(cache::PolicyDocument& document, const std::string& body) {
    // Read into a local, so that a document which decodes but lacks params leaves the caller's one
    // untouched.
    cache::PolicyDocument read;
    if (body.empty() || !cache::decodeDocument(body.data(), body.size(), read) || !read.__isset.params) return false;
    document = std::move(read);
    return true;
}

bool PolicyService::encodeParams(cache::PolicyDocument& document, const std::string& text) {
    std::string compressed;
    if (commons::compress_buffer(text, compressed) != 0) return false;
    // XOR with the same mask undoes itself, so decodeParams unmasks first and then inflates, the
    // reverse of the order here.
    for (char& c : compressed) c = char(uint8_t(c) ^ kPolicyMask);
    document.__set_params(compressed);
    return true;
}

bool PolicyService::decodeParams(std::string& out, const std::string& params) {
    if (params.empty()) return false;
    std::string unmasked = params;
    for (char& c : unmasked) c = char(uint8_t(c) ^ kPolicyMask);
    // Inflating leaves its output alone on failure, so clearing first makes a failed decode yield
    // empty text, not the caller's old content. Empty params return earlier, with the output
    // unchanged.
    out.clear();
    return commons::uncompress_buffer(unmasked, out) == 0;
}

}  // namespace orvex::rtc
