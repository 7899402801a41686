// Prints every packet class packed from its fixed field values, one JSON
// line each: {"name", "hex", "fields"}. With --decode NAME HEX it reads the
// bytes as that class and prints {"name", "fields"}, or {"name", "error"} and
// exits 1 when they are not one whole packet of it; more NAME HEX pairs may
// follow, one line each. The cross-check against testing/rtc/wire.py drives
// both.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "packet_catalog.h"

namespace {

using orvex::rtc::testing::PacketKind;

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool unhex(const std::string& text, std::vector<uint8_t>& out) {
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(uint8_t(high << 4 | low));
    }
    return true;
}

int dumpAll() {
    for (const PacketKind& k : orvex::rtc::testing::packetKinds()) {
        auto packet = k.make();
        k.fill(*packet);
        const std::vector<uint8_t> bytes = orvex::rtc::testing::packed(*packet);
        if (bytes.empty()) {
            std::fprintf(stderr, "%s does not pack\n", k.name.c_str());
            return 1;
        }
        std::printf("{\"name\":\"%s\",\"hex\":\"%s\",\"fields\":%s}\n", k.name.c_str(), hex(bytes).c_str(),
                    k.json(*packet).c_str());
    }
    return 0;
}

int decode(const std::string& name, const std::string& text) {
    const PacketKind* k = orvex::rtc::testing::findPacketKind(name);
    std::vector<uint8_t> bytes;
    if (!k || !unhex(text, bytes)) {
        std::fprintf(stderr, "unknown packet %s or bad hex\n", name.c_str());
        return 2;
    }
    auto packet = k->make();
    if (!orvex::rtc::testing::readWhole(bytes, *packet)) {
        std::printf("{\"name\":\"%s\",\"error\":\"not one whole packet\"}\n", name.c_str());
        return 1;
    }
    std::printf("{\"name\":\"%s\",\"fields\":%s}\n", name.c_str(), k->json(*packet).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return dumpAll();
    if (argc >= 4 && argc % 2 == 0 && std::strcmp(argv[1], "--decode") == 0) {
        int result = 0;
        for (int i = 2; i < argc; i += 2) result = std::max(result, decode(argv[i], argv[i + 1]));
        return result;
    }
    std::fprintf(stderr, "usage: %s [--decode NAME HEX]\n", argv[0]);
    return 2;
}
