#pragma once
// Stateless helpers of the SDK: identity, places, text codecs, threads.
// Any thread may call them. The clocks are in clock.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

namespace orvex::commons {

constexpr int kThreadPriorityRefused = -14;
constexpr size_t kSystemThreadNameChars = 15;
constexpr size_t kBase64LineChars = 76;

// Machine description (Linux: make/model/architecture), "/", then "Linux %d.%d.%d".
std::string get_device_info();
// $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share; then "/Orvex/" and
// the program's base name. Both folders are created; "" on failure.
std::string get_data_directory();
std::string get_current_directory();
// 32 upper-case hexadecimal digits; "" when the system cannot make one.
std::string generate_uuid();

std::string join_path(const std::string& directory, const std::string& name);
std::vector<std::string> split_string(const std::string& text, char delimiter);
std::string network_type_name(int type);

std::string base64_encode(const void* bytes, size_t length);
// Skips line breaks between groups; stops at the first character outside the
// alphabet or at an incomplete group. `count` grows by each decoded byte.
std::string base64_decode(const char* text, size_t length, size_t& count);

std::string url_encode(const std::string& text);
std::string url_decode(const std::string& text);
char to_hex_digit(int value);
int from_hex_digit(char c);

// Network byte order; 0 when the text is not an IPv4 address.
uint32_t ipv4_text_to_int(const std::string& text);
// False for the private, loopback, link-local and shared ranges, and for a
// text that is not an IPv4 address.
bool is_public_ipv4(const std::string& text);

// Names the calling thread (cut to 15 characters for the system; the full
// name is kept and read back with get_thread_name).
void set_thread_name(const std::string& name);
std::string get_thread_name();
// Level 0-5: lowest, below normal, normal, above normal, highest, time-critical.
// 0, or kThreadPriorityRefused for another level or when the system refuses.
int set_thread_priority(int level);

std::string socket_error_text(int error);

}  // namespace orvex::commons
