#pragma once
// Where this deployment's servers are. The built-in values come from the
// build (CMake cache variables, loopback by default so that nothing leaves
// the machine unless a deployment says so) and may be overridden at start by
// environment variables, as ORVEXRTC_REPORT_SERVERS does for the reporter.
#include <string>
#include <vector>

namespace orvex::rtc::deployment {

// Nine comma-separated literals: one IPv6 literal, then eight IPv4 literals.
constexpr char kUlnoBuiltInVariable[] = "ORVEXRTC_ULNO_BUILTIN";
// The lookup host name; empty resolves nothing.
constexpr char kUlnoHostVariable[] = "ORVEXRTC_ULNO_HOST";

constexpr size_t kUlnoBuiltInCount = 9;

// Four comma-separated IPv4 literals: the rendezvous servers of the direct
// path when the call parameters name none.
constexpr char kIceBuiltInVariable[] = "ORVEXRTC_ICE_BUILTIN";
constexpr size_t kIceBuiltInCount = 4;

// The nine built-in lookup literals, IPv6 first. An override of another
// shape is ignored with a level-4 line.
std::vector<std::string> ulnoBuiltInAddresses();
// The lookup host name; empty when none is configured.
std::string ulnoHostName();
// The four built-in rendezvous literals, in order. An override of another
// shape is ignored with a level-4 line.
std::vector<std::string> iceBuiltInAddresses();

}  // namespace orvex::rtc::deployment
