/*
 * Checks packet encryption from both ends: payloads are encrypted as sent packets, turned into
 * arriving ones and decrypted again. The fixture's EncryptionCall builds the encryption object
 * from a master key and an optional mode, and the tests compare results, payload sizes, counters,
 * log lines and reported events. Sent packets return 0 or -1 and arriving ones 0 or 1, with the
 * payload changed in place. A last test runs an outside Python tool to compare the payload format
 * with a separate implementation, so it needs python3 and the path in MEDIA_CIPHER.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "encryption_fixture.h"
#include "log_capture.h"

namespace {

using namespace orvex::rtc;

// Returns what the command printed, without trailing line ends so that it can be compared directly
// with a hex string. If the command cannot be started the result is empty.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Takes two digits at a time and ignores an odd last one. Text such as zz makes std::stoi throw,
// so the input has to be hex.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Error output is joined to the normal output, so a failing tool shows its message in the compared
// text.
std::string cipherTool(const std::string& args) { return run("python3 " MEDIA_CIPHER " " + args + " 2>&1"); }

// The time is the first four bytes of the payload header, highest byte first. The payload must
// have at least four bytes.
uint32_t headerTime(const std::vector<uint8_t>& p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

class PacketEncryptionTest : public ::testing::Test {
protected:
    uint64_t now() const { return call.f.clock.monotonic_ms(); }
    EncryptionCall call;
};

TEST_F(PacketEncryptionTest, SentPayloadsArePaddedToSixteenBehindTheHeaderUpTo1416Bytes) {
    auto encryption = call.make("secret");
    LogCapture log;
    // The size is the clear length rounded up to 16, plus a 10-byte header: 17 becomes 32 + 10 =
    // 42, and 1416 becomes 1424 + 10 = 1434. A full 16 bytes gets no extra block.
    for (auto [clear, sent] : std::vector<std::pair<size_t, size_t>>{{1, 26}, {16, 26}, {17, 42}, {1416, 1434}}) {
        SCOPED_TRACE(clear);
        auto a = sentAudio(3, clear, now());
        ASSERT_EQ(encryption->onAudioPacket(a), 0);
        EXPECT_EQ(a.payload.size(), sent);
        EXPECT_EQ(a.length, sent);
    }
    // 1417 would also round up to 1424, so the limit applies to the clear length and not to the
    // padded one. The refused payload keeps its size and is counted as dropped, not as sent.
    auto big = sentVideo(3, 1417, now());
    EXPECT_EQ(encryption->onVideoPacket(big), -1);
    EXPECT_EQ(big.payload.size(), 1417u);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(encryption->audioSentCount, 4u);
    EXPECT_EQ(encryption->videoSendDropped, 1u);
    EXPECT_EQ(encryption->videoSentCount, 0u);
}

TEST_F(PacketEncryptionTest, ReceivedPayloadsOfAWrongFormAreRejectedWithoutALogLine) {
    auto encryption = call.make("secret");
    auto smallest = sentAudio(4, 1, now());
    ASSERT_EQ(encryption->onAudioPacket(smallest), 0);
    ASSERT_EQ(smallest.payload.size(), 26u);
    LogCapture log;
    // 10 bytes are a header with nothing behind it, 25 are one short of the smallest payload, and
    // 27 leave 17 behind the header, which is no multiple of 16.
    for (size_t size : {10, 25, 27}) {
        auto a = arrived(sentAudio(4, 0, now()), 9, now());
        a.payload = smallest.payload;
        a.payload.resize(size);
        EXPECT_EQ(encryption->onAudioPacket(a), 1) << size;
    }
    auto fine = arrived(smallest, 9, now());
    EXPECT_EQ(encryption->onAudioPacket(fine), 0);
    EXPECT_EQ(fine.payload, sentAudio(4, 1, 0).payload);
    EXPECT_EQ(fine.length, 1u);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(encryption->audioReceiveDropped, 3u);
    EXPECT_EQ(encryption->audioReceivedCount, 1u);
    EXPECT_EQ(call.f.events(), (std::vector<std::string>{"error(120,null)"}));  // once within 2000 ms
}

TEST_F(PacketEncryptionTest, TheTimeStampIsServerSeconds) {
    auto encryption = call.make("secret");
    auto a = sentAudio(1, 5, 1'234'567);
    ASSERT_EQ(encryption->onAudioPacket(a), 0);
    // 1234567 ms is cut down to whole seconds, not rounded.
    EXPECT_EQ(headerTime(a.payload), 1234u);  // no lookup reply yet
    call.f.call->serverTs = 1'700'000'000'000;
    call.f.call->serverTsLocalMs = 1'000'000;
    auto b = sentAudio(2, 5, 1'234'567);
    ASSERT_EQ(encryption->onAudioPacket(b), 0);
    // The server time is moved on by the local time since it was taken: 234567 ms after
    // 1700000000000 gives 1700000234 seconds.
    EXPECT_EQ(headerTime(b.payload), uint32_t((1'234'567 + 1'700'000'000'000 - 1'000'000) / 1000));
}

TEST_F(PacketEncryptionTest, FailuresAreReportedAtMostOnceIn2000Ms) {
    auto encryption = call.make("secret");
    auto sent = sentVideo(8, 40, now());
    ASSERT_EQ(encryption->onVideoPacket(sent), 0);
    LogCapture log;
    const uint64_t first = now();
    // The first number, 8, is the one the payload was encrypted under; the second, 9, is the one
    // the packet arrives with.
    const std::string line = "packet decrypt error: verify failed, seq: 8 9, server ts: " +
                             std::to_string(now() / 1000) + " " + std::to_string(now() / 1000);
    // Changing seq after encryption is enough to make the check fail. The fixture's clock is not
    // moved, so the arrival time passed in is what spaces the failures.
    auto failAt = [&](uint64_t receiveTime) {
        auto v = arrived(sent, 4, receiveTime);
        v.seq = 9;
        EXPECT_EQ(encryption->onVideoPacket(v), 1);
    };
    failAt(first);
    // 1999 ms is still inside the window, so this failure is rejected and counted but adds no
    // line. At 2000 ms the next line is due.
    failAt(first + 1999);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.contains(4, line));
    EXPECT_EQ(call.f.events(), (std::vector<std::string>{"error(120,null)"}));
    failAt(first + 2000);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(call.f.events(), (std::vector<std::string>{"error(120,null)"}));
    EXPECT_EQ(encryption->videoReceiveDropped, 3u);
}

TEST_F(PacketEncryptionTest, TheModeChoosesTheKeyLengthAndAnotherMasterKeyFailsEveryPacket) {
    auto plain = call.make("secret");
    auto wide = call.make("secret", "aes-256-xts");
    EXPECT_EQ(plain->key().size(), 32u);
    EXPECT_EQ(wide->key().size(), 64u);
    EXPECT_EQ(wide->iv().size(), 16u);
    // The longer key starts with the same 32 bytes as the shorter one, so both come from the same
    // derivation and only the length differs.
    EXPECT_EQ(std::vector<uint8_t>(wide->key().begin(), wide->key().begin() + 32), plain->key());

    auto other = call.make("secreT");
    int failed = 0;
    for (uint32_t seq = 0; seq < 50; ++seq) {
        // Sizes run from 1 to 638 bytes, so the failures cover payloads of one block as well as
        // many, with and without padding.
        auto a = sentAudio(seq, 1 + seq * 13, now());
        ASSERT_EQ(plain->onAudioPacket(a), 0);
        auto in = arrived(a, 6, now());
        failed += other->onAudioPacket(in) == 1;
    }
    EXPECT_EQ(failed, 50);
}

TEST_F(PacketEncryptionTest, EmbeddedAudioPassesUntouchedAndUncounted) {
    auto encryption = call.make("secret");
    auto a = sentAudio(1, 30, now());
    a.sourceFlag = 0;
    const auto before = a.payload;
    EXPECT_EQ(encryption->onAudioPacket(a), 0);
    auto in = arrived(a, 3, now());
    EXPECT_EQ(encryption->onAudioPacket(in), 0);
    EXPECT_EQ(a.payload, before);
    EXPECT_EQ(in.payload, before);
    // The counters are unsigned, so a sum of zero means that none of them moved.
    EXPECT_EQ(encryption->audioSentCount + encryption->audioReceivedCount + encryption->audioReceiveDropped, 0u);
}

// The payload against an independent implementation, both ways, in both modes.
TEST_F(PacketEncryptionTest, PayloadsMatchAnIndependentCipherBothWays) {
    for (const std::string mode : {"", "aes-256-xts"}) {
        SCOPED_TRACE(mode);
        auto encryption = call.make("secret", mode);
        const std::string material = "applessonsecret";
        // The tool is given 5 for this packet because only the low 16 bits of 0x10005 take part in
        // the encryption.
        auto a = sentAudio(0x10005, 37, 1'234'567);
        const auto clear = a.payload;
        ASSERT_EQ(encryption->onAudioPacket(a), 0);
        // The single quotes keep the mode one argument of its own, whatever its text.
        EXPECT_EQ(cipherTool("decrypt '" + mode + "' " + material + " 5 " + hex(a.payload)), hex(clear));

        const std::string theirs = cipherTool("encrypt '" + mode + "' " + material + " 6 4321 " + hex(clear));
        // The packet carries number 6, the one the tool encrypted under; any other would fail the
        // check. Using video here and audio above shows that both media share one format.
        auto v = arrived(sentVideo(6, 0, 0), 2, now());
        v.payload = unhex(theirs);
        // 37 clear bytes pad to 48, and the header makes 58. On a mismatch the tool's own output
        // is printed.
        ASSERT_EQ(v.payload.size(), 58u) << theirs;
        ASSERT_EQ(encryption->onVideoPacket(v), 0);
        EXPECT_EQ(v.payload, clear);
    }
}

}  // namespace
