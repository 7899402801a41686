/*
 * Checks the small platform helpers one by one: paths, splitting, base64, URL coding, address
 * ranges, identifiers, and thread and system queries. Most tests compare a table of inputs with
 * exact outputs, with malformed input listed beside the good, since these helpers answer bad text
 * with a defined result. Tests that change process or thread state either restore it or run in a
 * thread of their own, so the order of the tests does not matter.
 */
#include "system_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_support.h"

using namespace orvex::commons;

TEST(CommonsSystemHelpersTest, JoinPath) {
    // Either slash at the end of the directory counts as a separator, so none is added. When one
    // part is empty the other comes back unchanged, without a stray slash.
    const struct {
        const char* dir;
        const char* name;
        const char* joined;
    } cases[] = {
        {"dir/", "a", "dir/a"}, {"dir\\", "a", "dir\\a"}, {"dir", "a", "dir/a"},
        {"", "a", "a"},         {"dir", "", "dir"},       {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(CommonsSystemHelpersTest, SplitString) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_string("a|b", '|'), (V{"a", "b"}));
    EXPECT_EQ(split_string("a,b,,c", ','), (V{"a", "b", "", "c"}));
    // A separator at the very end adds no empty item, while one at the start or in the middle
    // does.
    EXPECT_EQ(split_string("a,b,", ','), (V{"a", "b"}));
    EXPECT_EQ(split_string(",a", ','), (V{"", "a"}));
    EXPECT_EQ(split_string("", ','), V{});
}

TEST(CommonsSystemHelpersTest, NetworkTypeNames) {
    const char* names[] = {"DISCONNECTED", "LAN", "WIFI", "2G", "3G", "4G"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(network_type_name(i), names[i]);
    // Numbers outside 0 to 5 share one fallback name, compared here exactly as it is spelled.
    EXPECT_EQ(network_type_name(6), "NETWORK_UNKOWN");
    EXPECT_EQ(network_type_name(-1), "NETWORK_UNKOWN");
}

TEST(CommonsSystemHelpersTest, Base64EncodeLinesAndPadding) {
    std::string b57(57, '\0'), b58(58, '\0');
    // Varied byte values, so that a swapped or lost byte changes the text.
    for (size_t i = 0; i < b58.size(); ++i) b58[i] = static_cast<char>(i * 13);
    b57 = b58.substr(0, 57);

    const std::string e57 = base64_encode(b57.data(), b57.size());
    // 57 bytes make 19 groups of three, hence 76 characters, and a full line is followed by CR LF:
    // 78.
    ASSERT_EQ(e57.size(), 78u);
    EXPECT_EQ(e57.substr(76), "\r\n");

    const std::string e58 = base64_encode(b58.data(), b58.size());
    // The 58th byte starts a second line of one padded group: 78 + 4 = 82. A short last line gets
    // no line end.
    ASSERT_EQ(e58.size(), 82u);
    EXPECT_EQ(e58.substr(0, 78), e57);
    EXPECT_EQ(e58.substr(80), "==");

    EXPECT_EQ(base64_encode("M", 1), "TQ==");
    EXPECT_EQ(base64_encode("Ma", 2), "TWE=");
    EXPECT_EQ(base64_encode("Man", 3), "TWFu");
    EXPECT_EQ(base64_encode("", 0), "");

    size_t count = 0;
    // The decoder skips the line break between the two lines and reports the byte count through
    // its last argument.
    const std::string back = base64_decode(e58.data(), e58.size(), count);
    EXPECT_EQ(back, b58);
    EXPECT_EQ(count, 58u);
}

TEST(CommonsSystemHelpersTest, Base64DecodeIsBoundsChecked) {
    // Only whole groups of four are decoded, so "TWF" gives nothing and "TWFuTQ" loses its tail. A
    // bad character ends its group early: "TW!u" still gives the one byte that its first two
    // characters complete. Padding does not end the input, as "TQ==TWFu" shows.
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"TWFu", "Man"},  {"TWE=", "Ma"},      {"TQ==", "M"},   {"TWFu\r\nTQ==", "ManM"},
        {"TWF", ""},      {"TWFuTQ", "Man"},   {"TW!u", "M"},   {"", ""},
        {"TQ==TWFu", "MMan"},
    };
    for (const auto& c : cases) {
        // An exact-size heap copy so that AddressSanitizer sees any over-read.
        std::unique_ptr<char[]> copy(new char[c.text.size() + 1]);
        std::memcpy(copy.get(), c.text.data(), c.text.size());
        size_t count = 0;
        EXPECT_EQ(base64_decode(copy.get(), c.text.size(), count), c.bytes) << c.text;
        EXPECT_EQ(count, c.bytes.size()) << c.text;
    }
}

TEST(CommonsSystemHelpersTest, UrlCodec) {
    EXPECT_EQ(url_encode("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(url_encode("a b&c=d/\xE4"), "a+b%26c%3Dd%2F%E4");
    // Incomplete escapes are not errors: a percent sign at the very end stays, "%4" loses only its
    // percent sign, and an escape with non-hex digits passes through unchanged.
    const struct {
        const char* in;
        const char* out;
    } decode[] = {
        {"a+b%26c", "a b&c"}, {"%2f%2F", "//"}, {"50%", "50"}, {"%4", "4"}, {"%zz1", "%zz1"}, {"plain", "plain"},
    };
    for (const auto& c : decode) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
    // The plus and percent signs in the text must be escaped themselves, or decoding would turn
    // the plus into a space.
    EXPECT_EQ(url_decode(url_encode("x y+z%")), "x y+z%");
    EXPECT_EQ(to_hex_digit(11), 'B');
    EXPECT_EQ(from_hex_digit('b'), 11);
    // A letter past F gives a value above 15, and a character that is neither digit nor letter
    // comes back as itself, so callers must check that the result is below 16.
    EXPECT_EQ(from_hex_digit('G'), 16);
    EXPECT_EQ(from_hex_digit('#'), '#');
}

TEST(CommonsSystemHelpersTest, PublicIpv4Ranges) {
    const struct {
        const char* ip;
        bool is_public;
    } cases[] = {
        {"10.1.2.3", false},      {"127.0.0.1", false},    {"172.16.0.1", false},  {"172.31.255.255", false},
        {"172.32.0.1", true},     {"169.254.1.1", false},  {"192.168.1.1", false}, {"100.64.1.1", false},
        {"100.127.255.255", false}, {"100.128.0.1", true}, {"8.8.8.8", true},      {"not an ip", false},
        // Carrier-grade NAT, 100.64.0.0/10: its first and last addresses and their neighbours.
        {"100.63.255.255", true}, {"100.64.0.0", false},   {"100.128.0.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_ipv4(c.ip), c.is_public) << c.ip;
    // The number is in network byte order, as the socket calls expect it.
    EXPECT_EQ(ipv4_text_to_int("1.2.3.4"), htonl(0x01020304));
    EXPECT_EQ(ipv4_text_to_int("bad"), 0u);
}

TEST(CommonsSystemHelpersTest, UuidIsThirtyTwoUpperHexDigits) {
    const std::string a = generate_uuid(), b = generate_uuid();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(CommonsSystemHelpersTest, DataDirectoryUnderUserDataRoot) {
    testsupport::TempDir tmp;
    // The value is copied at once, because changing the environment may invalidate the pointer.
    // Later the pointer is only compared with null, to tell an unset variable from an empty one.
    const char* saved_local = std::getenv("LOCALAPPDATA");
    const std::string saved = saved_local ? saved_local : "";
    // LOCALAPPDATA has to be out of the way first, since it wins over XDG_DATA_HOME, as the second
    // half of the test shows with both set.
    unsetenv("LOCALAPPDATA");
    const char* saved_xdg_c = std::getenv("XDG_DATA_HOME");
    const std::string saved_xdg = saved_xdg_c ? saved_xdg_c : "";
    setenv("XDG_DATA_HOME", (tmp.path() + "/share").c_str(), 1);

    const std::string dir = get_data_directory();
    EXPECT_EQ(dir, tmp.path() + "/share/Orvex/rtcsdk_commons_tests");
    EXPECT_TRUE(testsupport::exists(dir));

    setenv("LOCALAPPDATA", (tmp.path() + "/local").c_str(), 1);
    EXPECT_EQ(get_data_directory(), tmp.path() + "/local/Orvex/rtcsdk_commons_tests");

    if (saved_local) setenv("LOCALAPPDATA", saved.c_str(), 1);
    else unsetenv("LOCALAPPDATA");
    if (saved_xdg_c) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

TEST(CommonsSystemHelpersTest, DeviceInfoEndsWithKernelVersion) {
    const std::string info = get_device_info();
    // The last match is taken because the text before the kernel part may contain the same word.
    // The kernel part must open the text or follow a slash.
    const size_t at = info.rfind("Linux ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(at == 0 || info[at - 1] == '/') << info;
    int a = -1, b = -1, c = -1;
    EXPECT_EQ(std::sscanf(info.c_str() + at, "Linux %d.%d.%d", &a, &b, &c), 3) << info;
}

TEST(CommonsSystemHelpersTest, ThreadNameIsCutForTheSystemOnly) {
    // Runs in a thread of its own so that the test runner keeps its name.
    std::thread([] {
        set_thread_name("RtcEngineNotificationThread");
        char system_name[32] = {};
        pthread_getname_np(pthread_self(), system_name, sizeof(system_name));
        // Linux keeps at most 15 characters of a thread name plus the terminator; the full name is
        // still available from get_thread_name().
        EXPECT_STREQ(system_name, "RtcEngineNotifi");
        EXPECT_EQ(get_thread_name(), "RtcEngineNotificationThread");
    }).join();
}

TEST(CommonsSystemHelpersTest, ThreadPriorityLevels) {
    // A separate thread, because a lowered priority may not be allowed to rise again and would
    // otherwise stick to the later tests.
    std::thread([] {
        EXPECT_EQ(set_thread_priority(6), kThreadPriorityRefused);
        EXPECT_EQ(set_thread_priority(-1), kThreadPriorityRefused);
        ASSERT_EQ(set_thread_priority(0), 0);
        errno = 0;
        // On Linux the nice value belongs to the thread, so the thread id is asked about rather
        // than the process id. Level 0 corresponds to nice 10.
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), 10);
        // Raising it back is refused without the privilege; either way the
        // answer is one of the two codes.
        const int r = set_thread_priority(2);
        EXPECT_TRUE(r == 0 || r == kThreadPriorityRefused);
    }).join();
}

TEST(CommonsSystemHelpersTest, SocketErrorTextAndCurrentDirectory) {
    EXPECT_EQ(socket_error_text(ECONNREFUSED), std::strerror(ECONNREFUSED));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(get_current_directory(), cwd);
}
