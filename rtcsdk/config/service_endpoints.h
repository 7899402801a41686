#pragma once
// Where the configuration and recording services are, and the periods the
// two services run on. The built-in values come from the build (CMake cache
// variables: "localhost" and loopback literals that nothing listens on, so
// that nothing leaves the machine unless a deployment says so) and may be
// overridden at start by environment variables.
#include <cstdint>
#include <string>

#include "ip_address.h"

namespace orvex::rtc {

constexpr char kPolicyHostVariable[] = "ORVEXRTC_POLICY_HOST";
constexpr char kPolicyAddressVariable[] = "ORVEXRTC_POLICY_ADDRESS";
constexpr char kRecordingHostVariable[] = "ORVEXRTC_RECORDING_HOST";
constexpr char kRecordingAddressVariable[] = "ORVEXRTC_RECORDING_ADDRESS";

constexpr uint16_t kServicePort = 80;

// A service's host name (its "Host" header and the name looked up) and the
// IPv4 address used until a look-up answers. The port also serves looked-up
// addresses.
struct ServiceEndpoint {
    std::string host;
    std::string address;
    uint16_t port = kServicePort;
};

// The built-in endpoint, or the variables' values: the host as given, the
// address when it is an IPv4 literal with an optional ":port" (anything else
// is ignored with a level-4 line).
ServiceEndpoint policyEndpoint();
ServiceEndpoint recordingEndpoint();

// A service address as a URL names it in the family wanted (an IPv4 one
// wanted as IPv6 goes under the NAT64 prefix): "a.b.c.d:port" or
// "[v6]:port".
std::string serviceAddressText(const commons::ip::sockaddr_t& address, bool wantIpv4);

// "a.b.c.d" or "a.b.c.d:port" (port 1 to 65535); false for anything else.
bool parseIpv4Endpoint(const std::string& text, std::string& address, uint16_t& port);

struct ServiceTimings {
    // A policy cycle's timer; also the retry period of failed cycles.
    uint64_t policyCycleMs = 300000;
    // How long a merged policy stays in the cache, in wall-clock seconds.
    int64_t policyLifeS = 86400;
    // The shortest re-arm after an apply, in seconds.
    int64_t policyMinRefreshS = 300;
    // Each recording request's time-out.
    uint64_t recordingTimeoutMs = 10000;
};

// How a call context's services run. `fetch` false: they look nothing up,
// send nothing and start no timer (tests that are not about them, a call
// context without an engine context); the recording service then answers as
// never ready.
struct ServiceOptions {
    bool fetch = true;
    ServiceTimings timings;
};

}  // namespace orvex::rtc
