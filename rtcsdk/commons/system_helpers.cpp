/*
 * Free functions over Linux, the file system, libuuid and libevent that describe the machine, find
 * the program's data folder, convert text and tune the calling thread. Nothing is kept between
 * calls except the thread's full name, which sits in a thread-local string. Failures show in the
 * return value, and the file-system calls take an error_code so that they report through it
 * instead of throwing. Base64 and URL coding come as pairs, each decoder accepting what its
 * encoder writes.
 */
#include "system_helpers.h"

#include <arpa/inet.h>
#include <event2/util.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "machine_info.h"

namespace orvex::commons {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 76 / 4 = 19 groups, so a full line carries 57 input bytes.
constexpr size_t kBase64GroupsPerLine = kBase64LineChars / 4;
// Nice values for the levels lowest .. time-critical.
constexpr int kNiceOfLevel[] = {10, 5, 0, -5, -10, -20};

thread_local std::string t_thread_name;

// Gives -1 for any character outside the alphabet, '=' included, so base64_decode tests for
// padding before it looks up the third and fourth characters.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A variable that is set but empty counts as unset. The password database is asked only when HOME
// gives nothing; an empty result means no root was found.
std::string user_data_root() {
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home) return std::string();
    return std::string(home) + "/.local/share";
}

std::string program_base_name() {
    std::error_code ec;
    // The link names the running binary itself, whatever argv[0] holds.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    std::string name = exe.filename().string();
    const size_t dot = name.rfind('.');
    // Only the last extension goes, so "demo.tar.gz" becomes "demo.tar". A dot in first place is
    // kept, otherwise ".tool" would shrink to an empty name.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

bool make_folder(const std::string& path) {
    std::error_code ec;
    // The result is ignored because it is also false for a folder that already exists. The
    // is_directory test decides, and it also refuses a plain file at this path.
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

bool in_range(uint32_t host_address, uint32_t network, int prefix_bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. A prefix
    // of 12 gives 32 - 12 = 20 and the mask 0xFFF00000.
    const uint32_t mask = prefix_bits == 0 ? 0 : ~uint32_t(0) << (32 - prefix_bits);
    return (host_address & mask) == (network & mask);
}

}  // namespace

std::string get_device_info() {
    int major = 0, minor = 0, patch = 0;
    utsname names{};
    // Parsing stops at the first part that does not fit, so "5.15.0-91-generic" gives 5.15.0.
    // Numbers that were not read stay 0.
    if (uname(&names) == 0) std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);
    char version[64];
    std::snprintf(version, sizeof(version), "Linux %d.%d.%d", major, minor, patch);
    const std::string machine = get_machine_info();
    return machine.empty() ? std::string(version) : machine + "/" + version;
}

std::string get_data_directory() {
    const std::string root = user_data_root();
    if (root.empty()) return std::string();
    const std::string base = root + "/Orvex";
    if (!make_folder(base)) return std::string();
    const std::string name = program_base_name();
    // With an empty name join_path would return the base folder, which other programs share, so
    // the call fails instead.
    if (name.empty()) return std::string();
    const std::string folder = join_path(base, name);
    return make_folder(folder) ? folder : std::string();
}

std::string get_current_directory() {
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    return ec ? std::string() : path.string();
}

std::string generate_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // The textual form has 36 characters plus the terminating null; dropping its 4 hyphens leaves
    // the 32 digits checked at the end.
    char text[37] = {};
    uuid_unparse_upper(id, text);
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '-') out.push_back(*p);
    }
    return out.size() == 32 ? out : std::string();
}

std::string join_path(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (name.empty()) return directory;
    const char last = directory.back();
    // A backslash also counts as a separator, so no slash is added after it.
    if (last == '/' || last == '\\') return directory + name;
    return directory + "/" + name;
}

// Empty pieces at the start and in the middle are kept, but none follows a final delimiter:
// ",a,,b," gives "", "a", "", "b". An empty text gives no pieces.
std::vector<std::string> split_string(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
    return pieces;
}

std::string network_type_name(int type) {
    switch (type) {
        case 0: return "DISCONNECTED";
        case 1: return "LAN";
        case 2: return "WIFI";
        case 3: return "2G";
        case 4: return "3G";
        case 5: return "4G";
        default: return "NETWORK_UNKOWN";
    }
}

std::string base64_encode(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::string out;
    if (!in) return out;
    out.reserve((length + 2) / 3 * 4 + (length / 57 + 1) * 2);
    size_t groups = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
        // The break follows every full line, even when no input is left, so exactly 57 bytes end
        // in CR LF.
        if (++groups % kBase64GroupsPerLine == 0) out += "\r\n";
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // One or two bytes remain and the missing ones count as zero bits. The single byte 0x4D
        // gives the values 19 and 16, hence "TQ==".
        const uint32_t v = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The count is added to, not reset, so the caller sets its starting value. Bytes decoded before a
// bad character stay in the result, even the first ones of the broken group.
std::string base64_decode(const char* text, size_t length, size_t& count) {
    std::string out;
    if (!text) return out;
    size_t i = 0;
    while (i < length) {
        if (text[i] == '\r' || text[i] == '\n') {
            ++i;
            continue;
        }
        if (length - i < 4) break;  // an incomplete group is dropped
        const char* g = text + i;
        const int a = base64_value(g[0]);
        const int b = base64_value(g[1]);
        if (a < 0 || b < 0) break;
        // Six bits of the first value and the top two of the second make a byte: for "TQ==", 19 <<
        // 2 | 16 >> 4 = 77, or 0x4D.
        out.push_back(static_cast<char>((a << 2) | (b >> 4)));
        ++count;
        i += 4;
        // Padding ends the group, not the text, so padded pieces written one after another all
        // decode.
        if (g[2] == '=') continue;
        const int c = base64_value(g[2]);
        if (c < 0) break;
        out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
        ++count;
        if (g[3] == '=') continue;
        const int d = base64_value(g[3]);
        if (d < 0) break;
        out.push_back(static_cast<char>(((c & 3) << 6) | d));
        ++count;
    }
    return out;
}

std::string url_encode(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            // A literal plus sign takes the branch below and becomes %2B, which keeps it distinct
            // from a space when decoded.
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(to_hex_digit(c >> 4));
            out.push_back(to_hex_digit(c & 15));
        }
    }
    return out;
}

std::string url_decode(const std::string& text) {
    auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Only the percent sign is lost; the character after it is copied by the next round,
            // so "a%4" gives "a4".
            if (i + 2 >= text.size()) continue;  // fewer than two after it: dropped
            if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
                out.push_back('%');  // not an escape: kept as written
                continue;
            }
            out.push_back(static_cast<char>(from_hex_digit(text[i + 1]) * 16 + from_hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

char to_hex_digit(int value) { return "0123456789ABCDEF"[value & 15]; }

// A character that is neither digit nor letter comes back as its own code, not as an error, so
// url_decode checks both characters first.
int from_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return c;
}

uint32_t ipv4_text_to_int(const std::string& text) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return 0;
    return addr.s_addr;
}

bool is_public_ipv4(const std::string& text) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    const uint32_t a = ntohl(addr.s_addr);
    return !(in_range(a, 0x0A000000, 8) || in_range(a, 0x7F000000, 8) || in_range(a, 0xAC100000, 12) ||
             in_range(a, 0xA9FE0000, 16) || in_range(a, 0xC0A80000, 16) || in_range(a, 0x64400000, 10));
}

void set_thread_name(const std::string& name) {
    t_thread_name = name;
    // Linux allows 16 bytes with the terminating null and rejects a longer name outright, so it is
    // cut first.
    pthread_setname_np(pthread_self(), name.substr(0, kSystemThreadNameChars).c_str());
}

std::string get_thread_name() { return t_thread_name; }

int set_thread_priority(int level) {
    if (level < 0 || level > 5) return kThreadPriorityRefused;
    // On Linux a thread id passed to setpriority changes that thread alone. Negative nice values,
    // levels 3 to 5, normally need extra privilege.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNiceOfLevel[level]) != 0) return kThreadPriorityRefused;
    return 0;
}

std::string socket_error_text(int error) {
    const char* text = evutil_socket_error_to_string(error);
    return text ? text : std::string();
}

}  // namespace orvex::commons
