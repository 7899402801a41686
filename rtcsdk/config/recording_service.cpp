/*
 * Runs a two-stage HTTP exchange with the recording service. The first public call makes init()
 * ask for the channel's server and public key, while the wanted action waits in pendingAction_ or
 * pendingQuery_. onInitResponse() takes the server as a numeric address or looks its name up
 * first; onAddressReady() then sets ready_ and sends what was waiting. Later calls skip that stage
 * and go straight to requestStart(), requestStop() or requestQuery(), which share request() but
 * have their own client and timer. A non-null client marks a request in flight, so handlers reset
 * it before they report the outcome.
 */
#include "recording_service.h"

#include <event2/http.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "call_context.h"
#include "city_hash.h"
#include "engine_notification.h"
#include "event_engine.h"
#include "json_wrapper.h"
#include "log.h"
#include "rtc_context.h"
#include "system_helpers.h"

namespace orvex::rtc {

namespace {

// These names label the result events given to the application; they are no part of a request URL.
constexpr char kStartApi[] = "rtc.api.start_recording_service";
constexpr char kStopApi[] = "rtc.api.stop_recording_service";
constexpr char kQueryApi[] = "rtc.api.query_recording_service_status";
constexpr int kReadPiece = 256;

// Percent-encodes a URI component: unreserved bytes stay.
bool encodeComponent(const std::string& text, std::string& out) {
    // libevent allocates the result with malloc, so it is copied and released with free. The text
    // is read up to its first zero byte.
    char* encoded = evhttp_encode_uri(text.c_str());
    if (!encoded) return false;
    out = encoded;
    std::free(encoded);
    return true;
}

// The leading decimal number, 0 when there is none (clamped to int).
int leadingNumber(const std::string& text) {
    errno = 0;
    // strtol stops at the first byte that is no digit, so "3 running" gives 3 and "idle" gives 0.
    // The two checks below matter where long is wider than int: 3000000000 becomes INT_MAX instead
    // of wrapping in the cast.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

// A host name or dotted address: letters, digits, "." and "-" only.
bool isHostText(const std::string& text) {
    // A colon is not accepted below, so an IPv6 literal is no host text here.
    if (text.empty() || text.size() > RecordingService::kMaxHostNameBytes) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// A port number 1 to 65535 in plain decimal digits.
bool isPortText(const std::string& text) {
    // Five digits at most keep value at 99999 or less, so the sum cannot overflow before the range
    // check. Leading zeros pass: "00080" counts as 80.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Lets a unique_ptr own an OpenSSL key, so that each return path of buildSecretQuery() releases
// it.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

RecordingService::RecordingService(CallContext& context, const ServiceOptions& options)
    : context_(context), fetch_(options.fetch && context.context != nullptr), timings_(options.timings) {
    if (!fetch_) return;
    const ServiceEndpoint endpoint = recordingEndpoint();
    serviceHost_ = endpoint.host;
    servicePort_ = endpoint.port;
    // The endpoint's fixed address is usable at once, so init() need not wait for the look-up
    // started below. onHostResolved() replaces it when an answer comes.
    serviceAddress_ = commons::ip::to_address(endpoint.address, servicePort_);
    RtcContext* engine = context_.context;
    if (!serviceHost_.empty()) {
        hostLookup_ = engine->queryDns(
            engine->newDnsKey(), serviceHost_,
            [this](int error, const std::vector<std::string>& addresses) { onHostResolved(error, addresses); }, true);
    }
}

// The callbacks capture this. Resetting their owners in the body drops them while the other
// members still exist.
RecordingService::~RecordingService() {
    hostLookup_.reset();
    initClient_.reset();
    startClient_.reset();
    stopClient_.reset();
    statusClient_.reset();
    initTimer_.reset();
    startTimer_.reset();
    stopTimer_.reset();
    statusTimer_.reset();
}

std::unique_ptr<RecordingService> RecordingService::idle(CallContext& context) {
    ServiceOptions options;
    options.fetch = false;
    return std::make_unique<RecordingService>(context, options);
}

bool RecordingService::isUrlSafeKey(const std::string& key) {
    for (const char c : key) {
        // Plain char may be signed, and bytes from 0x80 up would then compare as less than 0x20
        // and be refused. As unsigned values they pass, so UTF-8 keys are accepted.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ' ' || c == '/' || c == '?' || c == '#' || c == '%') return false;
    }
    return true;
}

int RecordingService::start(const std::string& key) {
    commons::log(1, "[rec-s] start");
    return startOrStop(key, kPendingStart);
}

int RecordingService::stop(const std::string& key) {
    commons::log(1, "[rec-s] stopping");
    return startOrStop(key, kPendingStop);
}

// Checks run from the key to the call state, so a bad key gives kEmptyKey even outside a call. The
// action waits in a single slot: a start followed by a stop before the server is known leaves just
// the stop to be sent, with the later key.
int RecordingService::startOrStop(const std::string& key, Pending action) {
    if (key.empty()) {
        commons::log(4, "[rec-s]: invalid parameter, empty key");
        return kEmptyKey;
    }
    // The key goes into the URL's path as it is.
    if (!isUrlSafeKey(key)) {
        commons::log(4, "[rec-s]: invalid parameter, unsafe key");
        return kEmptyKey;
    }
    // This test must come before init(), which uses context_.context without a check; fetch_ is
    // true only when that pointer is set.
    if (!fetch_) return kNotReady;
    recordingKey_ = key;
    if (context_.uid == 0) return kNotReady;
    if (!ready_) {
        init();
        pendingAction_ = action;
    } else if (action == kPendingStart) {
        requestStart();
    } else {
        requestStop();
    }
    return kAnswerFollows;
}

int RecordingService::queryStatus() {
    commons::log(1, "[rec-s] status querying");
    if (!fetch_ || context_.uid == 0) return kNotReady;
    if (ready_) {
        requestQuery();
    } else {
        init();
        // A query has its own slot, so it can wait for the same init reply as a start or stop
        // without replacing it.
        pendingQuery_ = kPendingQuery;
    }
    return kAnswerFollows;
}

void RecordingService::onHostResolved(int error, const std::vector<std::string>& addresses) {
    // A failed look-up leaves the address set by the constructor in place.
    if (error != 0 || addresses.empty()) return;
    serviceAddress_ = commons::ip::to_address(addresses.front(), servicePort_);
}

std::string RecordingService::serverAddressText() const {
    return serviceAddressText(serviceAddress_, context_.preferredFamily() == kFamilyIpv4);
}

bool RecordingService::encodedChannel(std::string& out) const {
    if (encodeComponent(context_.channelName, out)) return true;
    commons::log(4, "[rec-s] failed to encord channelName: [%s]", context_.channelName.c_str());
    return false;
}

void RecordingService::init() {
    commons::log(1, "[rec-s] init");
    // One init request serves all callers that arrive while it runs; they just fill the pending
    // slots.
    if (initClient_) {
        commons::log(1, "[rec-s] init request is not null");
        return;
    }
    const std::string& appId = context_.context->appId();
    // The request names the app by a seeded 64-bit hash of its ID. The seed is part of the key's
    // value: another seed gives another key for the same app.
    const std::string appKey = std::to_string(CityHash64WithSeed(appId.data(), appId.size(), 17));
    std::string channel;
    if (!encodedChannel(channel)) return;
    const std::string url = "http://" + serverAddressText() + "/orvex/recording/getRecordingServerAndPublicKey?key=" +
                            appKey + "&channelname=" + channel;
    commons::log(2048, "[rec-s] recordingAddressUrl: %s", url.c_str());
    initClient_ = std::make_unique<commons::http_client>(
        context_.context->eventEngine(), url, [this](int code) { onInitResponse(code); }, serviceHost_);
    // When the start fails, the client is dropped but the timer below is still armed. The pending
    // calls then get kTimedOut from onInitTimeout() instead of an immediate event.
    if (initClient_->start() != 0) {
        commons::log(1, "[rec-s] http failed to init");
        initClient_.reset();
    }
    // A timer left from an earlier attempt is kept, so a new attempt does not lengthen the wait.
    if (!initTimer_)
        initTimer_ = context_.context->createTimer([this] { onInitTimeout(); }, timings_.recordingTimeoutMs, true);
}

// At most one byte over kMaxReplyBytes, so that a longer body is seen as such.
std::string RecordingService::readBody(commons::http_client& client) {
    std::string body;
    char piece[kReadPiece];
    // The limit is 65536 bytes. A body of exactly that size takes one more read, which finds
    // nothing, and is accepted. A longer one may reach 65792 with the last piece and is cut to
    // 65537, which parseInitReply() refuses.
    while (body.size() <= kMaxReplyBytes) {
        const int n = client.read(piece, kReadPiece);
        if (n < 1) break;
        body.append(piece, size_t(n));
    }
    if (body.size() > kMaxReplyBytes) body.resize(kMaxReplyBytes + 1);
    return body;
}

// The result false means an unreadable reply; true with an empty address means readable JSON that
// names no usable server. The key and the address are judged separately, so an oversized key is
// left out while the address is still taken.
bool RecordingService::parseInitReply(const std::string& body, InitReply& out) {
    out = InitReply{};
    if (body.size() > kMaxReplyBytes) return false;
    commons::cjson::JsonWrapper reply;
    reply.parse(body.c_str());
    if (!reply.isValid()) return false;
    const std::string address = reply.getStringValue("serverAddr", "");
    const std::string pem = reply.getStringValue("publicKey", "");
    if (pem.size() <= kMaxPublicKeyPemBytes) out.publicKeyPem = pem;
    if (address.empty()) return true;
    std::vector<std::string> parts = commons::split_string(address, ':');
    // "host1:8080" gives two parts and passes; "host1:0" and "host1:80:90" do not. The trailing
    // colon is tested on the text itself, so "host1:" fails however the split treats an empty last
    // part.
    if (address.back() == ':' || parts.empty() || parts.size() > 2 || !isHostText(parts.front()) ||
        (parts.size() == 2 && !isPortText(parts[1]))) {
        return true;
    }
    out.address = address;
    out.addressParts = std::move(parts);
    return true;
}

// Ends the init stage in one of three ways: an error event to the waiting calls, an address that
// is ready now, or a name look-up that finishes in onServerResolved(). The body has to be read
// before initClient_ is reset at the end.
void RecordingService::onInitResponse(int code) {
    commons::log(1, "[rec-s] get address code: %d", code);
    bool lookingUp = false;
    if (code != commons::kHttpOk || !initClient_) {
        reportResult(kRequestFailed);
    } else {
        InitReply reply;
        std::string address;
        if (parseInitReply(readBody(*initClient_), reply)) {
            address = reply.address;
            publicKeyPem_ = reply.publicKeyPem;
        }
        if (!address.empty()) serverAddressParts_ = reply.addressParts;
        if (address.empty() || serverAddressParts_.empty() || serverAddressParts_.front().empty()) {
            commons::log(1, "[rec-s] empty response for the service, error: not initailized");
            reportResult(kNoServer);
        } else if (!commons::ip::is_ip_literal(serverAddressParts_.front())) {
            RtcContext* engine = context_.context;
            // The answer may arrive inside queryDns(), so the flag is cleared before the call.
            // Afterwards a null hostLookup_ with the flag set means already answered, and with the
            // flag clear it means no answer will come.
            serverLookupAnswered_ = false;
            // The member is shared with the constructor's look-up of the service host; assigning
            // it ends that one if it is still running.
            hostLookup_ = engine->queryDns(
                engine->newDnsKey(), serverAddressParts_.front(),
                [this](int error, const std::vector<std::string>& addresses) { onServerResolved(error, addresses); },
                true);
            if (hostLookup_) {
                // The pending action and query wait for the answer.
                lookingUp = true;
            } else if (!serverLookupAnswered_) {
                // Dropped (no usable network): no answer will come.
                onServerResolved(-1, {});
            }
        } else {
            serverAddress_ = serverAddressParts_.size() == 1 ? serverAddressParts_.front() + ":80" : address;
            onAddressReady();
        }
    }
    initTimer_.reset();
    // Inside the client's own callback, which allows it.
    initClient_.reset();
    // reportResult() and onAddressReady() read the pending slots, so they are emptied last. During
    // a look-up they must stay filled, because onServerResolved() needs them to know what to send
    // or report.
    if (!lookingUp) clearPending();
}

void RecordingService::onServerResolved(int error, const std::vector<std::string>& addresses) {
    serverLookupAnswered_ = true;
    if (error != 0 || addresses.empty()) {
        // Every pending request was promised an answer.
        commons::log(4, "[rec-s] failed to resolve the recording server %s", serverAddressParts_.front().c_str());
        reportResult(kNoServer);
        clearPending();
        return;
    }
    const std::string port = serverAddressParts_.size() == 1 ? "80" : serverAddressParts_[1];
    const std::string& first = addresses.front();
    // An IPv6 answer needs brackets, or its colons would run into the port: "::1" with port 8080
    // becomes "[::1]:8080".
    serverAddress_ = (first.find(':') != std::string::npos ? "[" + first + "]" : first) + ":" + port;
    onAddressReady();
    clearPending();
}

void RecordingService::onAddressReady() {
    if (serverAddress_.empty()) return;
    commons::log(1, "[rec-s] result: %s", serverAddress_.c_str());
    initTimer_.reset();
    // Set before the requests below, since each of them returns early while ready_ is false.
    // Nothing here clears it again, so the server and key found once serve all later requests.
    ready_ = true;
    if (pendingAction_ == kPendingStart) requestStart();
    if (pendingAction_ == kPendingStop) requestStop();
    if (pendingQuery_ == kPendingQuery) requestQuery();
}

void RecordingService::onInitTimeout() {
    commons::log(1, "[rec-s] init request timeout");
    // With the client gone, a late reply cannot reach onInitResponse(), and the next call can
    // begin a fresh init.
    initTimer_.reset();
    initClient_.reset();
    reportResult(kTimedOut);
    clearPending();
}

// Tells the calls that still wait for the init stage; an action and a query can both be told. It
// leaves the slots filled, so the caller must follow with clearPending() or the same call would be
// reported twice.
void RecordingService::reportResult(int code) {
    if (pendingAction_ == kPendingStart) notify(kStartApi, code);
    if (pendingAction_ == kPendingStop) notify(kStopApi, code);
    if (pendingQuery_ == kPendingQuery) notify(kQueryApi, code);
}

void RecordingService::clearPending() {
    // Zero is no neutral value for these slots: kPendingStart is 0 and kPendingNone is 3.
    pendingAction_ = kPendingNone;
    pendingQuery_ = kPendingNone;
}

void RecordingService::notify(const char* api, int code) {
    if (RtcEngineNotification* notification = context_.notification()) notification->onApiCallExecuted(api, code);
}

// Client and timer are references to the members of one request kind, the same ones its two
// handlers reset. urlLog is used as a format string and must hold exactly one %s for the URL.
void RecordingService::request(std::unique_ptr<commons::http_client>& client,
                               std::unique_ptr<commons::timer>& timer, const std::string& url, const char* urlLog,
                               void (RecordingService::*onReply)(int), void (RecordingService::*onTimeout)()) {
    client = std::make_unique<commons::http_client>(
        context_.context->eventEngine(), url, [this, onReply](int code) { (this->*onReply)(code); }, std::string());
    // The timer is armed even after a failed start, so the application hears kTimedOut through
    // onTimeout.
    if (client->start() != 0) {
        commons::log(1, "[rec-s] http failed to init");
        client.reset();
    }
    if (!timer)
        timer = context_.context->createTimer([this, onTimeout] { (this->*onTimeout)(); },
                                              timings_.recordingTimeoutMs, true);
    commons::log(2048, urlLog, url.c_str());
}

void RecordingService::requestStart() {
    commons::log(1, "[rec-s] starting");
    // Repeated here because a pending start arrives from a later callback, when the call state may
    // differ from what startOrStop() saw.
    if (!ready_ || context_.uid == 0) {
        commons::log(4, "[rec-s] not initialized yet.");
        return;
    }
    if (startClient_) {
        commons::log(4, "[rec-s] repeated request.");
        return;
    }
    std::string channel;
    if (!encodedChannel(channel)) return;
    // The channel name is percent-encoded, while the key goes in raw; that relies on
    // isUrlSafeKey() having passed in startOrStop().
    const std::string url = "http://" + serverAddress_ + "/orvex/recording/start/" + channel + "/" +
                            std::to_string(context_.uid) + "/" + recordingKey_ + buildSecretQuery();
    request(startClient_, startTimer_, url, "[rec-s] startRecordingUrl: %s",
            &RecordingService::onStartResponse, &RecordingService::onStartTimeout);
}

// Has its own client and timer, so a stop does not wait for a start that is still unanswered. Its
// URL carries the key but no encryption fields.
void RecordingService::requestStop() {
    commons::log(1, "[rec-s] request stop");
    if (!ready_ || context_.uid == 0) {
        commons::log(4, "[rec-s] not initialized yet.");
        return;
    }
    if (stopClient_) {
        commons::log(4, "[rec-s] repeated request.");
        return;
    }
    std::string channel;
    if (!encodedChannel(channel)) return;
    const std::string url = "http://" + serverAddress_ + "/orvex/recording/stop/" + channel + "/" +
                            std::to_string(context_.uid) + "/" + recordingKey_;
    request(stopClient_, stopTimer_, url, "[rec-s] stopStatusUrl: %s", &RecordingService::onStopResponse,
            &RecordingService::onStopTimeout);
}

void RecordingService::requestQuery() {
    commons::log(1, "[rec-s] request query");
    if (!ready_ || context_.uid == 0) {
        commons::log(4, "[rec-s] not initialized yet.");
        return;
    }
    if (statusClient_) {
        commons::log(4, "[rec-s] repeated request.");
        return;
    }
    std::string channel;
    if (!encodedChannel(channel)) return;
    // The status URL names the channel and user without a recording key, so a query works before
    // any start() has set one.
    const std::string url = "http://" + serverAddress_ + "/orvex/recording/status/" + channel + "/" +
                            std::to_string(context_.uid);
    request(statusClient_, statusTimer_, url, "[rec-s] queryRecordingUrl: %s",
            &RecordingService::onQueryResponse, &RecordingService::onQueryTimeout);
}

// Returns the query part of the start URL, or an empty string for a call without encryption. Mode
// and master key are sealed separately and sent as a pair: if either cannot be sealed, neither is
// added.
std::string RecordingService::buildSecretQuery() {
    const std::string& mode = context_.parameters->encryptionMode.value();
    const std::string& masterKey = context_.parameters->encryptionMasterKey.value();
    if (mode.empty() || masterKey.empty()) return {};
    std::unique_ptr<EVP_PKEY, PkeyFree> key(loadPublicKey(publicKeyPem_));
    if (!key) return {};
    const std::string sealedMode = sealField(mode, key.get());
    const std::string sealedKey = sealField(masterKey, key.get());
    if (sealedMode.empty() || sealedKey.empty()) return {};
    return "?type=" + sealedMode + "&secret=" + sealedKey;
}

// The caller owns the returned key and must free it with EVP_PKEY_free().
EVP_PKEY* RecordingService::loadPublicKey(const std::string& pem) {
    if (pem.size() > kMaxPublicKeyPemBytes) return nullptr;
    // The length -1 makes OpenSSL measure the text up to its zero byte. The BIO reads from pem's
    // own memory without a copy, so it must be freed before pem goes away.
    BIO* bio = BIO_new_mem_buf(pem.c_str(), -1);
    if (!bio) {
        std::printf("Failed to create key BIO\n");
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A larger key costs more to use than any server needs.
    if (key && (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bits(key) > kMaxPublicKeyBits)) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    if (!key) std::printf("Failed to create RSA\n");
    return key;
}

// RSA output is as long as the modulus, and this padding takes at least 11 bytes of it. A 2048-bit
// key thus gives 256 bytes and takes a text of up to 245; a longer one fails and yields an empty
// string. The padding is random, so sealing the same text twice gives different results.
std::string RecordingService::sealField(const std::string& text, EVP_PKEY* key) {
    if (text.empty() || !key) return {};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx) return {};
    std::string sealed(size_t(EVP_PKEY_get_size(key)), '\0');
    size_t length = sealed.size();
    const bool ok = EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    sealed.resize(length);
    std::string encoded;
    // Base64 may contain "+", "/" and "=", which have meanings of their own in a URL, so it is
    // percent-encoded before it joins the query.
    if (!encodeComponent(commons::base64_encode(sealed.data(), sealed.size()), encoded)) return {};
    return encoded;
}

void RecordingService::onStartResponse(int code) {
    commons::log(1, "[rec-s] starting code: %d", code);
    startTimer_.reset();
    startClient_.reset();
    // Sent after the resets, so that a start() made in answer to the event is not turned away as a
    // repeated request.
    notify(kStartApi, code == commons::kHttpOk ? 0 : kRequestFailed);
}

void RecordingService::onStartTimeout() {
    commons::log(1, "[rec-s] start request timeout");
    // Dropping the client abandons the request, so a late reply cannot add a second event after
    // the time-out.
    startClient_.reset();
    startTimer_.reset();
    notify(kStartApi, kTimedOut);
}

void RecordingService::onStopResponse(int code) {
    commons::log(1, "[rec-s] stopping code: %d", code);
    stopTimer_.reset();
    stopClient_.reset();
    notify(kStopApi, code == commons::kHttpOk ? 0 : kRequestFailed);
}

void RecordingService::onStopTimeout() {
    commons::log(1, "[rec-s] stop request timeout");
    stopClient_.reset();
    stopTimer_.reset();
    notify(kStopApi, kTimedOut);
}

void RecordingService::onQueryResponse(int code) {
    commons::log(1, "[rec-s] query status code: %d", code);
    std::string body;
    // The body must be taken before the client is reset below, and it is read for a successful
    // reply only.
    if (code == commons::kHttpOk && statusClient_) body = readBody(*statusClient_);
    statusTimer_.reset();
    statusClient_.reset();
    if (code != commons::kHttpOk) {
        notify(kQueryApi, kRequestFailed);
        return;
    }
    commons::log(1, "[rec-s] status: %s", body.c_str());
    if (RtcEngineNotification* notification = context_.notification())
        notification->forwardEvent28(leadingNumber(body));
}

void RecordingService::onQueryTimeout() {
    commons::log(1, "[rec-s] query request timeout");
    statusClient_.reset();
    statusTimer_.reset();
    notify(kQueryApi, kTimedOut);
}

}  // namespace orvex::rtc
