/*
 * Checks the service's small helpers: MD5, Base64, URL encoding, the nullable string class, text
 * conversion, the local clock and file handling. Most tests run a table of inputs against expected
 * results and share nothing. Two reach outside their own variables: the zone test changes the
 * process's TZ and puts it back, and the file test builds a small tree in a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "file.h"
#include "test_support.h"
#include "utilities.h"
#include "websocket_string.h"

namespace {

TEST(Md5, Rfc1321Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, expected] : cases) {
        // 32 hex digits and the terminator, the smallest size that gets a digest.
        char out[33];
        getMd5Str(text, out, sizeof(out));
        EXPECT_STREQ(expected, out) << "input: " << text;
    }
}

// A size of 32 is one short of what the digest needs, and the result is then empty, not cut off.
// The real array has 40 bytes filled with 'x', so a write past the first byte would show without
// leaving the array.
TEST(Md5, ShortBufferGetsEmptyTextAndNoOverflow) {
    char out[40];
    std::memset(out, 'x', sizeof(out));
    getMd5Str("abc", out, 32);
    EXPECT_STREQ("", out);
    EXPECT_EQ('x', out[1]);  // nothing written past the terminator

    Md5Digest context;
    md5Init(&context);
    EXPECT_EQ("", md5Hex(context));  // not finished yet
}

// Lengths 0 to 6 cover each remainder of a division by three: \"f\" needs two padding signs,
// \"fo\" one and \"foo\" none. The last row is given its length because its zero byte would
// otherwise end the text; its bits split into 63, 48, 0 and 16, which is \"/wAQ\".
TEST(Base64, EncodeAndDecodeVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\x10", 3), "/wAQ"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encoded, base64Encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                        static_cast<unsigned>(plain.size())));
        EXPECT_EQ(plain, base64Decode(encoded));
    }
}

// Whatever follows a blank or a padding sign is dropped, even a valid group. Missing padding is
// accepted: \"Zg\" carries 12 bits, enough for one byte, while the 6 bits of \"Z\" fill none.
TEST(Base64, DecodeStopsAtBlankOrPadding) {
    EXPECT_EQ("foo", base64Decode("Zm9v Zm9v"));
    EXPECT_EQ("fo", base64Decode("Zm8=Zm9v"));
    EXPECT_EQ("f", base64Decode("Zg"));
    EXPECT_EQ("", base64Decode("Z"));
}

// The two encoders differ. The static one leaves blanks, letters, digits and some signs alone but
// turns an underscore into %5F; toUrlEncodeString() encodes letters too.
TEST(UrlEncoding, BothEncoders) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b_c", "a b%5Fc"},
        {"A+z-0.9", "A+z-0.9"},
        {"x/y?=&", "x%2Fy%3F%3D%26"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {"", ""},
    };
    for (const auto& [in, expected] : cases) {
        // The encoder is not told the buffer's size, so the caller must allow for the worst case
        // of three characters per byte plus the terminator.
        std::vector<char> out(std::strlen(in) * 3 + 1);
        WebSocketString::EncodeUrlEncodeString(reinterpret_cast<const unsigned char*>(in),
                                               out.data());
        EXPECT_STREQ(expected, out.data());
    }
    EXPECT_STREQ("%61%62", WebSocketString("ab").toUrlEncodeString());
    EXPECT_STREQ("", WebSocketString().toUrlEncodeString());
    // A long text grows the buffer.
    const std::string longText(5000, 'z');
    // Three characters for each of 5000 letters. The temporary object lives until strlen has
    // finished with its buffer.
    EXPECT_EQ(15000u, std::strlen(WebSocketString(longText).toUrlEncodeString()));
}

// A string can hold nothing (null) or an empty text. toString() tells the two apart, but == treats
// them as equal, so a caller that cares must test the pointer.
TEST(WebSocketStringTest, NothingAndEmptyAndAssignment) {
    WebSocketString nothing;
    WebSocketString fromNull(static_cast<const char*>(nullptr));
    WebSocketString empty("");
    EXPECT_EQ(nullptr, nothing.toString());
    EXPECT_EQ(nullptr, fromNull.toString());
    EXPECT_STREQ("", empty.toString());
    EXPECT_TRUE(nothing == fromNull);
    EXPECT_TRUE(nothing == empty);
    EXPECT_FALSE(empty == WebSocketString("a"));

    WebSocketString s("hello");
    s = s;
    EXPECT_STREQ("hello", s.toString());
    // Assignment must copy the new text before it releases the old buffer, since both can be the
    // same memory.
    s = s.toString() + 2;  // a pointer into its own buffer
    EXPECT_STREQ("llo", s.toString());
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(nullptr, s.toString());
    EXPECT_EQ(0u, s.getLength());

    // Joining two strings that hold nothing gives an empty text, not null, and a copy keeps that.
    WebSocketString joined = nothing + nothing;
    EXPECT_STREQ("", joined.toString());
    EXPECT_STREQ("abcd", (WebSocketString("ab") + WebSocketString("cd")).toString());
    WebSocketString copy(joined);
    EXPECT_STREQ("", copy.toString());
}

TEST(TextConversion, MultiByteRoundTrips) {
    // Eleven bytes in all: two characters of three bytes, a blank and an emoji of four.
    const std::string chinese = "\xe6\x95\x99\xe5\xae\xa4 \xf0\x9f\x98\x80";  // 教室 😀
    const std::wstring wide = ansiToWide(chinese);
    // The count of 4 relies on a 32-bit wchar_t, where the emoji takes one element. The check is
    // an ASSERT because wide[3] is read below.
    ASSERT_EQ(4u, wide.size());
    EXPECT_EQ(L'\x6559', wide[0]);
    EXPECT_EQ(static_cast<wchar_t>(0x1F600), wide[3]);
    EXPECT_EQ(chinese, wideToAnsi(wide.c_str()));
    // The \"ansi\" side is UTF-8 here as well, so both conversions must return the text unchanged.
    EXPECT_EQ(chinese, ansiToUtf8(chinese.c_str()));
    EXPECT_EQ(chinese, utf8ToAnsi(chinese.c_str()));

    const std::u16string utf16 = utf8ToUtf16(chinese);
    ASSERT_EQ(5u, utf16.size());  // the emoji is a surrogate pair
    EXPECT_EQ(chinese, utf16ToUtf8(utf16));

    // Broken input never reads past the end and yields replacement characters.
    EXPECT_EQ("\xef\xbf\xbd", wideToAnsi(ansiToWide("\xe6\x95").c_str()));
    EXPECT_EQ("", wideToAnsi(nullptr));
}

TEST(TimeOfDay, MatchesLocalClock) {
    TimeOfDay now;
    EXPECT_EQ(0, getLocalTimeOfDay(&now));
    const time_t t = ::time(nullptr);
    struct tm local;
    ::localtime_r(&t, &local);
    // The seconds are the Unix time with the zone offset already added. The tolerance covers a
    // second that ticks over between the two clock reads.
    EXPECT_NEAR(static_cast<double>(t + local.tm_gmtoff), now.seconds, 2.0);
    EXPECT_GE(now.milliseconds, 0);
    EXPECT_LT(now.milliseconds, 1000);
}

TEST(TimeOfDay, AddsTheZoneOffsetOutsideUtc) {
    // Tests run with TZ=UTC, where any offset reads as 0. POSIX zone texts
    // need no zone database; a sign of "-" is east of Greenwich.
    const char* saved = getenv("TZ");
    // A copy, because changing TZ may invalidate the pointer that getenv returned.
    const std::string restore = saved != nullptr ? saved : "";
    const struct {
        const char* zone;
        int offsetSeconds;
    } cases[] = {{"CST-8", 8 * 3600}, {"NST+3:30", -(3 * 3600 + 1800)}};
    // CST-8 must add 28800 seconds and NST+3:30 must take off 12600. The checks inside are
    // EXPECTs, so a failure does not leave the test before TZ is restored.
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the changed variable; localtime_r need not do so by itself.
        tzset();
        TimeOfDay now;
        // Clock reads on either side of the call bound the result exactly, so no tolerance is
        // needed.
        timeval before{}, after{};
        ::gettimeofday(&before, nullptr);
        EXPECT_EQ(0, getLocalTimeOfDay(&now));
        ::gettimeofday(&after, nullptr);
        EXPECT_GE(now.seconds, before.tv_sec + c.offsetSeconds) << c.zone;
        EXPECT_LE(now.seconds, after.tv_sec + c.offsetSeconds) << c.zone;
    }
    // A variable that was not set is removed again, as an empty TZ is not the same as none.
    if (saved != nullptr)
        setenv("TZ", restore.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(FileTest, QueriesListingAndRemoval) {
    testsupport::TempDir dir;
    const std::string root = dir.path();
    testsupport::writeFile(root + "/x.txt", "12345");
    File::makeDir(root + "/sub");
    File::makeDir(root + "/sub/deeper");
    testsupport::writeFile(root + "/sub/a.bin", "a");
    testsupport::writeFile(root + "/sub/deeper/b.bin", "b");

    EXPECT_EQ(5, File(root + "/x.txt").getFileSize());
    // A missing file has size 0 just like an empty one, so the size cannot show whether a file
    // exists.
    EXPECT_EQ(0, File(root + "/missing").getFileSize());
    EXPECT_TRUE(File(root).exist());
    EXPECT_TRUE(File(root).isDirectory());
    EXPECT_FALSE(File(root + "/x.txt").isDirectory());
    EXPECT_TRUE(File(root + "/x.txt") == root + "/x.txt");

    std::vector<File> flat;
    File::getFiles(root, flat, false);
    std::vector<std::string> names;
    for (auto& f : flat) names.push_back(f.getFileName());
    // The order of directory entries is not defined, so the names are sorted before comparing.
    // Files are listed by bare name, but folders by their full path.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{root + "/sub", "x.txt"}), names);

    std::vector<File> deep;
    // Children before their folder is the order that removal needs, since a folder must be empty
    // before it can go.
    File::getFiles(root + "/sub", deep, true);
    // A sub-folder's own entries come before the sub-folder itself.
    std::vector<std::string> order;
    for (auto& f : deep) order.push_back(f.getFileName());
    const auto bPos = std::find(order.begin(), order.end(), "b.bin");
    const auto deeperPos = std::find(order.begin(), order.end(), root + "/sub/deeper");
    // Both must be found first; comparing positions with end() would prove nothing about the
    // order.
    ASSERT_NE(order.end(), bPos);
    ASSERT_NE(order.end(), deeperPos);
    EXPECT_LT(bPos, deeperPos);

    std::vector<File> none;
    File::getFiles(root + "/missing", none, true);
    EXPECT_TRUE(none.empty());

    // Deleting a folder takes its contents along, here a.bin and deeper with b.bin.
    File(root + "/sub").Delete();
    EXPECT_FALSE(testsupport::exists(root + "/sub"));
    File(root + "/x.txt").Delete();
    EXPECT_FALSE(testsupport::exists(root + "/x.txt"));
    File::removeDir(root + "/missing");  // nothing happens
}

}  // namespace
