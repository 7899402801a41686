#pragma once
// Every packet class of the transports and the network observer, by name,
// with a fixed filling of its fields, its fields as JSON (the forms of
// testing/rtc/wire.py: numbers, bytes as hex, maps as [key, value] pairs)
// and the offsets of its count words. Shared by the tests, rtc_wire_dump and
// the fuzz target.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packet.h"

namespace orvex::rtc::testing {

struct PacketKind {
    std::string name;
    uint16_t service = 0;
    uint16_t uri = 0;
    std::function<std::unique_ptr<commons::packet>()> make;
    // The same values every run, every integer using its full width.
    std::function<void(commons::packet&)> fill;
    std::function<std::string(commons::packet&)> json;
    // Offsets of the u16 counts of strings, lists, sets and maps, and the
    // packed length they imply, as the fields stand now.
    std::function<std::vector<size_t>(commons::packet&, size_t& length)> counts;
};

const std::vector<PacketKind>& packetKinds();
const PacketKind* findPacketKind(const std::string& name);

// The packed bytes of a packet; empty when the packer refused it.
std::vector<uint8_t> packed(commons::packet& packet);

// Reads bytes as one whole packet of the packet's own service and uri:
// header check, unmarshall, nothing left.
bool readWhole(const std::vector<uint8_t>& bytes, commons::packet& packet);

}  // namespace orvex::rtc::testing
