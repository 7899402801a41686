/*
 * Turns the tick counters the kernel publishes under /proc into CPU shares. A caller takes two
 * readings some time apart with read_cpu_times and passes both to cpu_usage_between, since a
 * single reading holds just running totals. The parsers refuse malformed or overflowing text, and
 * a failed reading leaves the caller's figures untouched.
 */
#include "cpu_usage.h"

#include <cstdint>
#include <fstream>

namespace orvex::commons {
namespace {

// /proc/self/stat is one line; /proc/stat's first line is the one we need.
constexpr size_t kMaxStatBytes = 64 * 1024;
constexpr int kUtimeField = 14;  // 1-based, as proc(5) counts them
// The guest columns that may follow are left out: the kernel already counts guest time in user and
// nice, so adding them would count it twice.
constexpr int kSystemFields = 8;  // user nice system idle iowait irq softirq steal
constexpr uint64_t kHundredthsOfAPercent = 10000;

bool parse_number(const char*& p, const char* end, uint64_t& value) {
    while (p < end && *p == ' ') ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        // Tested before multiplying: value * 10 + digit fits exactly when value is at most
        // (UINT64_MAX - digit) / 10.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // A number must end at a separator, so "12x" is refused.
    return p == end || *p == ' ' || *p == '\n';
}

bool skip_field(const char*& p, const char* end) {
    while (p < end && *p == ' ') ++p;
    if (p == end || *p == '\n') return false;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    return true;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(kMaxStatBytes, '\0');
    // Files in /proc report no useful size, so a fixed buffer is filled. Reaching the end early is
    // normal here, and gcount tells how much arrived.
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
}

uint32_t share(uint64_t part, uint64_t whole) {
    // The process and machine counters come from two files read one after the other, so over a
    // short interval the part can come out larger than the whole.
    if (part > whole) part = whole;
    return uint32_t(part * kHundredthsOfAPercent / whole);
}

}  // namespace

bool parse_process_stat(const std::string& text, uint64_t& ticks) {
    // The command name ends at the last ')'; field 3 (the state) follows.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    const char* p = text.data() + close + 1;
    const char* end = text.data() + text.size();
    // Skips the eleven fields 3 to 13, which leaves p in front of field 14, the user time; field
    // 15, the system time, follows it.
    for (int field = 3; field < kUtimeField; ++field) {
        if (!skip_field(p, end)) return false;
    }
    uint64_t user = 0, system = 0;
    if (!parse_number(p, end, user) || !parse_number(p, end, system)) return false;
    if (user > UINT64_MAX - system) return false;
    ticks = user + system;
    return true;
}

bool parse_system_stat(const std::string& text, uint64_t& busy, uint64_t& total) {
    static const char kPrefix[] = "cpu ";
    if (text.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return false;
    const size_t line_end = text.find('\n');
    const char* p = text.data() + sizeof(kPrefix) - 1;
    const char* end = text.data() + (line_end == std::string::npos ? text.size() : line_end);
    uint64_t values[kSystemFields] = {};
    // Older kernels list fewer fields; idle and iowait are always there.
    int count = 0;
    for (; count < kSystemFields; ++count) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        if (!parse_number(p, end, values[count])) return false;
    }
    if (count < 5) return false;
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        if (sum > UINT64_MAX - values[i]) return false;
        sum += values[i];
    }
    total = sum;
    // Positions 3 and 4 are idle and iowait. For "cpu 100 0 50 800 50" the total is 1000 and busy
    // is 150. Both values are part of the sum, so this cannot go below zero.
    busy = sum - values[3] - values[4];
    return true;
}

bool read_cpu_times(cpu_times& out) {
    cpu_times now;
    if (!parse_process_stat(read_file("/proc/self/stat"), now.process)) return false;
    if (!parse_system_stat(read_file("/proc/stat"), now.busy, now.total)) return false;
    out = now;
    return true;
}

bool cpu_usage_between(const cpu_times& before, const cpu_times& after, cpu_usage& out) {
    // Requiring total to have grown also keeps share from dividing by zero.
    if (after.total <= before.total || after.busy < before.busy || after.process < before.process) return false;
    const uint64_t whole = after.total - before.total;
    // If the process gained 50 ticks while the machine gained 1000, this gives 50 * 10000 / 1000 =
    // 500, which is 5 percent.
    out.app = share(after.process - before.process, whole);
    out.total = share(after.busy - before.busy, whole);
    return true;
}

}  // namespace orvex::commons
