#pragma once
#include <cstdint>
#include <string>

namespace testsupport {

// A network namespace for tests that make real connections (webrtcbin,
// coturn): `lo` up, and one end of a veth pair carrying kPrivateAddress, the
// only address ICE can gather on, which is also the namespace's default
// route. The pair's other end has no address, so a packet for anywhere off
// this machine (a router's multicast, a far address) leaves through that
// link, is counted there and goes no further.
constexpr const char* kPrivateAddress = "192.0.2.1";  // TEST-NET-1
constexpr const char* kPrivateLink = "suite0";

// Moves the process into a fresh namespace the first time; a process started
// by one already inside stays there. Must run before the process has a
// second thread (namespaces are per thread; threads made later inherit it).
// Empty when inside, else why the namespace could not be made.
const std::string& EnterPrivateNetwork();

// Whether this process runs in a namespace EnterPrivateNetwork made (its
// own or a parent's). Never enters one.
bool InPrivateNetwork();

// Makes `address` the namespace's own by a local route through its link
// alone: no interface carries it, so nothing that lists interfaces (ICE)
// finds it, yet a socket bound to the link reaches it. Only inside a private
// network; empty on success, else why not.
std::string TakeUnlistedAddress(const char* address);

// Packets sent out of the namespace's link so far (ARP for a far address
// included): 0 while everything stayed on the loopback and the test address.
// -1 when the link is not there.
int64_t PacketsSentOffMachine();

}  // namespace testsupport
