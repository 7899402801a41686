/*
 * Checks the module that reaches OpenSSL through functions looked up by name. The process-wide
 * symbol loader decides where the names are found: in the built-in resolver, or, when it is null,
 * in a library the module opens. Once loaded, the module derives key and IV from a passphrase, and
 * a context made for the cipher then seals and opens packets. Results are held against outside
 * references: the openssl tool, a Python library, and direct EVP calls on a fresh context.
 */
#include "crypto_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"

using namespace orvex::commons;

namespace {

const char* const kFunctionNames[] = {
    "OPENSSL_add_all_algorithms_noconf", "OPENSSL_config", "EVP_cleanup", "EVP_get_cipherbyname",
    "EVP_get_digestbyname", "EVP_BytesToKey", "EVP_CIPHER_CTX_new", "EVP_CIPHER_CTX_init",
    "EVP_CIPHER_CTX_free", "EVP_EncryptInit_ex", "EVP_EncryptUpdate", "EVP_EncryptFinal_ex",
    "EVP_DecryptInit_ex", "EVP_DecryptUpdate", "EVP_DecryptFinal_ex",
};

// Restores the process-wide loader a test changed.
class CommonsCryptoTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so a loader set there cannot reach the next
    // test.
    void TearDown() override { set_external_symbol_loader(&resolve_builtin_symbol); }
};

// Returns what the command wrote to standard output. A failed popen gives an empty string and the
// exit status is dropped, so a missing tool shows up as a mismatch in the caller's comparison.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

// Upper-case digits, because the result is compared as text with the output of the openssl tool.
// The byte 0xAF gives 'A' from its high four bits and 'F' from its low four.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (const uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// "key=..." and "iv =..." lines of `openssl enc -P`.
std::map<std::string, std::string> openssl_params(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then moves past the end
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string name = line.substr(0, eq);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            // The name has lost its trailing spaces by now, so "iv =00FF" is stored under "iv".
            // Lines without '=' are skipped.
            out[name] = line.substr(eq + 1);
        }
        start = end + 1;
    }
    return out;
}

// Withholds one name and passes the rest on, to show that a single missing function is enough to
// leave the module unloaded.
void* loader_without_cleanup(const char* name) {
    if (std::strcmp(name, "EVP_cleanup") == 0) return nullptr;
    return resolve_builtin_symbol(name);
}

}  // namespace

TEST_F(CommonsCryptoTest, BuiltinResolverAnswersExactlyTheFifteenNames) {
    EXPECT_EQ(external_symbol_loader(), &resolve_builtin_symbol);
    for (const char* name : kFunctionNames) EXPECT_NE(resolve_builtin_symbol(name), nullptr) << name;
    // Near misses: wrong case, a trailing space, a real OpenSSL function outside the list, and the
    // empty name. The match has to be exact.
    for (const char* name : {"evp_cleanup", "EVP_cleanup ", "EVP_sha1", "", "loadOrvexRtcEnginePlugin"}) {
        EXPECT_EQ(resolve_builtin_symbol(name), nullptr) << name;
    }
    EXPECT_EQ(resolve_builtin_symbol(nullptr), nullptr);
}

TEST_F(CommonsCryptoTest, LoaderDecidesWhetherALibraryIsOpened) {
    {
        LogCapture log;
        crypto_module builtin(kCryptoLibraryName);
        EXPECT_TRUE(builtin.loaded());
        // No library was opened, so there is no handle although the module counts as loaded. Code
        // that wants to know whether encryption works must ask loaded(), not module().
        EXPECT_EQ(builtin.module(), nullptr);
        EXPECT_TRUE(log.contains(4, "built-in encryption is enabled"));
        EXPECT_FALSE(log.contains(1, std::string("loading encryption module: '") + kCryptoLibraryName + "'"));
    }
    {
        // With no loader set, the module opens the named library itself and holds a handle to it.
        set_external_symbol_loader(nullptr);
        LogCapture log;
        crypto_module opened(kCryptoLibraryName);
        EXPECT_TRUE(opened.loaded());
        EXPECT_NE(opened.module(), nullptr);
        // An assertion rather than an expectation, since front() on an empty list is undefined.
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.front(), std::make_pair(1, std::string("loading encryption module: 'libcrypto.so.3'")));
        EXPECT_TRUE(log.contains(4, "built-in encryption is enabled"));
        // The entry points OpenSSL 3 dropped are served by their stand-ins.
        std::vector<uint8_t> key, iv;
        EXPECT_NE(opened.derive_key("aes-128-xts", "X", key, iv), nullptr);
    }
    {
        set_external_symbol_loader(nullptr);
        LogCapture log;
        crypto_module missing("libno-such-crypto.so.9");
        EXPECT_FALSE(missing.loaded());
        EXPECT_EQ(missing.module(), nullptr);
    }
    {
        set_external_symbol_loader(&loader_without_cleanup);
        LogCapture log;
        crypto_module partial(kCryptoLibraryName);
        EXPECT_FALSE(partial.loaded());
        EXPECT_EQ(partial.module(), nullptr);
        EXPECT_TRUE(log.contains(4, "failed to find symbol 'EVP_cleanup'"));
        EXPECT_TRUE(log.contains(4, "built-in encryption is not enabled due to failing to find symbols from openssl"));
        EXPECT_FALSE(log.contains(4, "built-in encryption is enabled"));
        std::vector<uint8_t> key, iv;
        // A module that failed to load answers with null instead of calling through functions it
        // did not find.
        EXPECT_EQ(partial.derive_key("aes-128-xts", "X", key, iv), nullptr);
    }
}

TEST_F(CommonsCryptoTest, DerivedKeyAndCiphertextMatchTheOpensslTool) {
    crypto_module crypto(kCryptoLibraryName);
    ASSERT_TRUE(crypto.loaded());
    std::vector<uint8_t> key, iv;
    const EVP_CIPHER* cipher = crypto.derive_key("aes-128-xts", "X", key, iv);
    ASSERT_NE(cipher, nullptr);
    // XTS takes two AES keys of equal size, so aes-128-xts needs 2 * 16 = 32 key bytes; the
    // 16-byte IV is its tweak.
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(iv.size(), 16u);
    // The tool refuses XTS for enc; the derivation depends only on the key and
    // IV lengths (32 and 16), which aes-256-cbc shares.
    auto params = openssl_params(run("openssl enc -aes-256-cbc -md sha1 -nosalt -pass pass:X -P 2>/dev/null"));
    EXPECT_EQ(hex(key), params["key"]);
    EXPECT_EQ(hex(iv), params["iv"]);

    // A media packet's worth of bytes.
    std::vector<uint8_t> packet(100);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 7 + 3);
    cipher_context* context = crypto.create_context(cipher);
    ASSERT_NE(context, nullptr);
    // Leaves a spare block behind the data for what the final step of a cipher may write.
    std::vector<uint8_t> sealed(packet.size() + EVP_MAX_BLOCK_LENGTH);
    // XTS keeps the length even when it is no multiple of the block: 100 = 6 * 16 + 4 bytes go in
    // and 100 come out.
    ASSERT_EQ(crypto.encrypt(context, sealed.data(), packet.data(), int(packet.size()), key.data(), iv.data()), 100);
    sealed.resize(100);

    testsupport::TempDir tmp;
    testsupport::writeFile(tmp.file("plain"), std::string(packet.begin(), packet.end()));
    // A second implementation of XTS serves as reference. The script takes key and IV as hex and
    // the path of the plain file as its three arguments, and writes the raw ciphertext to standard
    // output.
    const std::string expected = run(
        "/usr/bin/python3 -c \"import sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "e = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.XTS(bytes.fromhex(sys.argv[2]))).encryptor()\n"
        "sys.stdout.buffer.write(e.update(open(sys.argv[3], 'rb').read()) + e.finalize())\" " +
        hex(key) + " " + hex(iv) + " '" + tmp.file("plain") + "'");
    EXPECT_EQ(std::string(sealed.begin(), sealed.end()), expected);

    // The same context serves packet after packet.
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> opened(sealed.size() + EVP_MAX_BLOCK_LENGTH);
        // The context has just been used to encrypt, so the first round also shows that it can
        // change direction.
        ASSERT_EQ(crypto.decrypt(context, opened.data(), sealed.data(), int(sealed.size()), key.data(), iv.data()),
                  100);
        opened.resize(100);
        EXPECT_EQ(opened, packet);
    }
    crypto.free_context(context);
}

TEST_F(CommonsCryptoTest, BrokenInputsGiveZeroOrNull) {
    crypto_module crypto(kCryptoLibraryName);
    ASSERT_TRUE(crypto.loaded());
    std::vector<uint8_t> key, iv;
    {
        LogCapture log;
        EXPECT_EQ(crypto.derive_key("aes-999-none", "X", key, iv), nullptr);
        EXPECT_TRUE(log.contains(4, "cannot find cipher 'aes-999-none'"));
    }
    const EVP_CIPHER* cipher = crypto.derive_key("aes-128-xts", "X", key, iv);
    ASSERT_NE(cipher, nullptr);
    // A null cipher, which is what derive_key returns for an unknown name, yields no context.
    EXPECT_EQ(crypto.create_context(nullptr), nullptr);

    uint8_t in[64] = {1, 2, 3};
    uint8_t out[64 + EVP_MAX_BLOCK_LENGTH];
    cipher_context* good = crypto.create_context(cipher);
    // Contexts built by hand, each with one half missing. The EVP context inside the first is
    // owned by the test, which frees it at the end; the second has nothing to free.
    cipher_context no_cipher{EVP_CIPHER_CTX_new(), nullptr};
    cipher_context no_context{nullptr, cipher};
    const struct {
        const char* name;
        cipher_context* context;
        int length;
    } cases[] = {
        {"null context", nullptr, 32},
        {"context without cipher", &no_cipher, 32},
        {"cipher without context", &no_context, 32},
        {"shorter than an XTS block", good, 15},
        {"negative length", good, -1},
    };
    // Encrypt and decrypt report failure as 0 bytes. The 15-byte case is one short of the 16-byte
    // block that XTS needs at least.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crypto.encrypt(c.context, out, in, c.length, key.data(), iv.data()), 0);
        EXPECT_EQ(crypto.decrypt(c.context, out, in, c.length, key.data(), iv.data()), 0);
    }
    crypto.free_context(good);
    // Freeing null has to be harmless.
    crypto.free_context(nullptr);
    EVP_CIPHER_CTX_free(no_cipher.context);
}

// One context kept across packets gives, packet by packet, the bytes of a
// context set up afresh with key and IV, whatever changes between packets.
TEST_F(CommonsCryptoTest, KeptContextMatchesAFreshSetUpPacketByPacket) {
    crypto_module crypto(kCryptoLibraryName);
    ASSERT_TRUE(crypto.loaded());
    for (const char* name : {"aes-128-xts", "aes-256-xts", "aes-128-cbc", "aes-128-ctr"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> keys[2], ivs[3];
        const EVP_CIPHER* cipher = crypto.derive_key(name, "first", keys[0], ivs[0]);
        ASSERT_NE(cipher, nullptr);
        crypto.derive_key(name, "second", keys[1], ivs[1]);
        ivs[2] = ivs[0];
        // Differs from the first IV in a single bit of one byte, so a comparison that looked at
        // less than the full IV would miss the change.
        ivs[2][3] ^= 0x40;
        // Key material rewritten in place: same buffer, other bytes.
        std::vector<uint8_t> shared_key = keys[0];

        // The steps change length, IV, key or direction, and some repeat the one before. The
        // 15-byte step is too short for XTS and fails there, so the step after it shows whether a
        // failure upsets the kept context.
        const struct {
            int direction;  // 1 encrypt, -1 decrypt
            int key;        // index in keys, 2 = shared_key
            int iv;
            int length;
        } steps[] = {
            {1, 0, 0, 100}, {1, 0, 0, 100}, {1, 0, 0, 37},  {1, 0, 1, 100}, {1, 0, 0, 100}, {1, 1, 0, 100},
            {1, 0, 0, 64},  {-1, 0, 0, 96}, {1, 0, 0, 100}, {1, 0, 0, 15},  {1, 0, 0, 100}, {1, 2, 2, 100},
            {1, 2, 2, 100}, {-1, 2, 2, 96}, {-1, 2, 0, 96}, {-1, 1, 1, 96}, {1, 2, 2, 100},
        };
        cipher_context* context = crypto.create_context(cipher);
        ASSERT_NE(context, nullptr);
        EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
        for (size_t s = 0; s < sizeof(steps) / sizeof(steps[0]); ++s) {
            const auto& step = steps[s];
            SCOPED_TRACE("step " + std::to_string(s));
            if (s == 11) shared_key[0] ^= 0x5a;
            const uint8_t* key = step.key == 2 ? shared_key.data() : keys[step.key].data();
            const uint8_t* iv = ivs[step.iv].data();
            std::vector<uint8_t> in(size_t(step.length));
            // The step number goes into the bytes, so neighbouring packets differ and stale output
            // would not pass for new.
            for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 13 + s);
            // The spare block is needed here: with padding, aes-128-cbc turns 100 bytes into 112.
            std::vector<uint8_t> kept(in.size() + EVP_MAX_BLOCK_LENGTH), expected(kept.size());

            // The set-up of every packet from scratch.
            int n = 0, tail = 0, want = 0;
            // Clears cipher, key and IV left by the step before, which makes this context a fair
            // reference for a first use.
            EVP_CIPHER_CTX_reset(fresh);
            const bool enc = step.direction > 0;
            // The calls stop at the first failure and want stays 0, the same figure the module
            // returns. This covers XTS input that is too short and CBC input whose padding turns
            // out bad when decrypted.
            if ((enc ? EVP_EncryptInit_ex(fresh, cipher, nullptr, key, iv)
                     : EVP_DecryptInit_ex(fresh, cipher, nullptr, key, iv)) == 1 &&
                (enc ? EVP_EncryptUpdate(fresh, expected.data(), &n, in.data(), step.length)
                     : EVP_DecryptUpdate(fresh, expected.data(), &n, in.data(), step.length)) == 1 &&
                (enc ? EVP_EncryptFinal_ex(fresh, expected.data() + n, &tail)
                     : EVP_DecryptFinal_ex(fresh, expected.data() + n, &tail)) == 1) {
                want = n + tail;
            }
            const int got = enc ? crypto.encrypt(context, kept.data(), in.data(), step.length, key, iv)
                                : crypto.decrypt(context, kept.data(), in.data(), step.length, key, iv);
            // Must hold before the count is used as a size: a negative one would turn into a huge
            // length.
            ASSERT_EQ(got, want);
            kept.resize(size_t(got));
            expected.resize(size_t(want));
            EXPECT_EQ(hex(kept), hex(expected));
        }
        EVP_CIPHER_CTX_free(fresh);
        crypto.free_context(context);
    }
}
