#pragma once
// The cloud-recording client: start, stop and status requests of the current
// channel on the vendor's recording server. Before its first request it asks
// the recording service for the server that serves the channel and that
// server's RSA public key; a start request of an encrypted call carries the
// encryption mode and master key sealed with that key. Answers reach the
// application as API-call events (a status as event 28).
//
// Lives on the engine thread with its call context; the look-up, HTTP and
// timer callbacks arrive on that thread's loop. Destroying the client
// abandons what is in flight: no handler runs afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "ip_address.h"
#include "service_endpoints.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;
class DnsRequest;

class RecordingService {
public:
    static constexpr int kEmptyKey = -2;
    static constexpr int kNotReady = -3;
    static constexpr int kAnswerFollows = -20;

    // Event codes besides 0: a failed request, an unusable init reply (or a
    // server name that cannot be looked up), a time-out.
    static constexpr int kRequestFailed = 1;
    static constexpr int kNoServer = 7;
    static constexpr int kTimedOut = 10;

    // Without an engine context, or with `options.fetch` false, it sends
    // nothing and answers as never ready.
    explicit RecordingService(CallContext& context, const ServiceOptions& options = {});
    virtual ~RecordingService();
    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;

    static std::unique_ptr<RecordingService> idle(CallContext& context);

    // -2 for an empty key or one that would change the request's URL (a
    // blank, "/", "?", "#", "%" or a control byte), -3 outside a call,
    // else -20: the answer follows as an event.
    int start(const std::string& key);
    int stop(const std::string& key);
    // -3 outside a call, else -20.
    int queryStatus();
    bool ready() const { return ready_; }

    // Bounds on the recording service's replies, which come from the network.
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    static constexpr size_t kMaxPublicKeyPemBytes = 8 * 1024;
    static constexpr int kMaxPublicKeyBits = 4096;
    static constexpr size_t kMaxHostNameBytes = 253;

    // What an init reply names: the server text and the key's PEM text.
    struct InitReply {
        std::string address;                 // empty: no usable server
        std::vector<std::string> addressParts;  // host, and the port when given
        std::string publicKeyPem;            // empty when missing or over kMaxPublicKeyPemBytes
    };
    // False when the body is over kMaxReplyBytes or not JSON. An address that
    // is not a host name or dotted address, optionally with ":" and a port of
    // 1 to 65535, reads as empty: it is placed into request URLs as it is.
    static bool parseInitReply(const std::string& body, InitReply& out);

    // The recording server as "host:port"; empty until known.
    const std::string& serverAddress() const { return serverAddress_; }
    // The key's characters are safe to place in a URL path as they are.
    static bool isUrlSafeKey(const std::string& key);
    // PKCS #1 v1.5 encryption with the key, base64 and percent-encoded; empty
    // for an empty text or one the key cannot take.
    static std::string sealField(const std::string& text, EVP_PKEY* key);
    // An RSA public key of at most kMaxPublicKeyBits from a
    // SubjectPublicKeyInfo PEM block; null otherwise.
    static EVP_PKEY* loadPublicKey(const std::string& pem);

private:
    enum Pending : int32_t { kPendingStart = 0, kPendingStop = 2, kPendingQuery = 1, kPendingNone = 3 };
    // start and stop: the key's checks, then the request or the init it waits for.
    int startOrStop(const std::string& key, Pending action);

    void onHostResolved(int error, const std::vector<std::string>& addresses);
    std::string serverAddressText() const;
    void init();
    void onInitResponse(int code);
    void onServerResolved(int error, const std::vector<std::string>& addresses);
    void onAddressReady();
    void onInitTimeout();
    void reportResult(int code);
    void clearPending();
    void requestStart();
    void requestStop();
    void requestQuery();
    void request(std::unique_ptr<commons::http_client>& client, std::unique_ptr<commons::timer>& timer,
                 const std::string& url, const char* urlLog,
                 void (RecordingService::*onReply)(int), void (RecordingService::*onTimeout)());
    std::string buildSecretQuery();
    void onStartResponse(int code);
    void onStartTimeout();
    void onStopResponse(int code);
    void onStopTimeout();
    void onQueryResponse(int code);
    void onQueryTimeout();
    void notify(const char* api, int code);
    // False (logged) when the channel name cannot be encoded.
    bool encodedChannel(std::string& out) const;
    std::string readBody(commons::http_client& client);

    CallContext& context_;
    std::unique_ptr<DnsRequest> hostLookup_;
    std::string serviceHost_;
    commons::ip::sockaddr_t serviceAddress_;
    std::string serverAddress_;
    std::vector<std::string> serverAddressParts_;
    std::string recordingKey_;
    std::string publicKeyPem_;
    bool ready_ = false;
    int32_t pendingAction_ = kPendingNone;
    int32_t pendingQuery_ = kPendingNone;
    std::unique_ptr<commons::http_client> initClient_;
    std::unique_ptr<commons::http_client> startClient_;
    std::unique_ptr<commons::http_client> stopClient_;
    std::unique_ptr<commons::http_client> statusClient_;
    std::unique_ptr<commons::timer> initTimer_;
    std::unique_ptr<commons::timer> startTimer_;
    std::unique_ptr<commons::timer> stopTimer_;
    std::unique_ptr<commons::timer> statusTimer_;
    bool fetch_;
    uint16_t servicePort_ = kServicePort;
    ServiceTimings timings_;
    // Set by the answer of a server-name look-up, which may come before
    // the query returns.
    bool serverLookupAnswered_ = false;
};

}  // namespace orvex::rtc
