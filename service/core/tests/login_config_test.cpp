/*
 * Checks how the client loads, repairs and writes config.json, using a private folder for each
 * test. LoginConfig is used through static calls, so its state outlives a test and is reset around
 * each one. A call to getHostUrl() is what reads the file, and the other getters report what that
 * load left in memory. A repair goes to the file first, so a repaired channel list shows up in the
 * getters only after another getHostUrl().
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "file.h"
#include "login_config.h"
#include "request_address.h"
#include "test_support.h"
#include "utilities.h"
#include "websocket_log.h"
#include "file_testing.h"
#include "login_config_testing.h"
#include "websocket_log_testing.h"

namespace {

// GoogleTest builds a new fixture object for each test, so dir_ starts without a config.json.
// Tests write the file, trigger a load, then compare the getters with the file's text.
class ConfigTest : public ::testing::Test {
protected:
    // The current path is set first so that the reopened log and the config file both land in this
    // test's folder.
    void SetUp() override {
        FileTesting::setCurPath(dir_.path());
        WebSocketLogTesting::reopen();
        LoginConfigTesting::reset();
    }
    void TearDown() override { LoginConfigTesting::reset(); }

    std::string configPath() const { return dir_.file("config.json"); }
    void writeConfig(const std::string& text) const { testsupport::writeFile(configPath(), text); }
    std::string readConfig() const { return testsupport::readFile(configPath()); }
    Json::Value readConfigJson() const {
        Json::Value root;
        std::string errors;
        Json::CharReaderBuilder builder;
        const std::string text = readConfig();
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // A parse failure is recorded together with the text but does not stop the test; the
        // caller then goes on with whatever root holds.
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
        return root;
    }
    static std::string b64(const std::string& s) {
        return base64Encode(reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<unsigned>(s.size()));
    }

    testsupport::TempDir dir_;
};

TEST_F(ConfigTest, FirstRunWritesDefaults) {
    // With no file present the load falls back to the default address and writes a complete file,
    // compared byte by byte below.
    EXPECT_EQ(lmws::defaultApiAddress(), LoginConfig::getHostUrl());
    EXPECT_EQ("{\"url\":\"" + lmws::defaultApiAddress() +
                  "\",\"audiochannel\":[\"orvex\",\"tavira\"],\"name\":\"\",\"psw\":\"\","
                  "\"level\":0,\"direct\":0}",
              readConfig());
    EXPECT_EQ(0, LoginConfig::getLevel());
    // The two channels were written to the file but not taken into memory, so the count stays 0
    // until the second load below makes it 2.
    EXPECT_EQ(0u, LoginConfig::getAudioChannelNum());
    EXPECT_NE(std::string::npos,
              testsupport::readFile(dir_.file("log/websocket.log")).find("[E][Config]: loadConfigFile"));
    // The written file loads cleanly.
    LoginConfig::getHostUrl();
    EXPECT_EQ(2u, LoginConfig::getAudioChannelNum());
}

TEST_F(ConfigTest, ValidFileIsTakenAsIs) {
    // The name is UTF-8 text behind base64, and the word after the closing brace shows that
    // trailing text neither fails the load nor causes a rewrite.
    const std::string text = "{\"url\":\"https://lessons.test/api\",\"audiochannel\":[\"tavira\"],"
                             "\"name\":\"" + b64("\xe5\xbc\xa0\xe4\xb8\x89") + "\",\"psw\":\"" +
                             b64("p@ss") + "\",\"level\":3,\"direct\":1} trailing";
    writeConfig(text);
    EXPECT_STREQ("https://lessons.test/api", LoginConfig::getHostUrl());
    EXPECT_STREQ("\xe5\xbc\xa0\xe4\xb8\x89", LoginConfig::getUserName());
    EXPECT_STREQ("p@ss", LoginConfig::getUserPsw());
    EXPECT_EQ(3, LoginConfig::getLevel());
    EXPECT_EQ(1, LoginConfig::getDirect());
    ASSERT_EQ(1u, LoginConfig::getAudioChannelNum());
    EXPECT_STREQ("tavira", LoginConfig::getAudioChannelAt(0));
    // An index past the end gives an empty string, so callers need no null check.
    EXPECT_STREQ("", LoginConfig::getAudioChannelAt(5));
    EXPECT_EQ(text, readConfig());  // no rewrite
}

// Covers two separate outcomes: a level or flag of the wrong type gets a fallback in memory and
// leaves the file alone, while an unusable address or channel list makes the file be rewritten.
TEST_F(ConfigTest, MemberTypesAndRepairs) {
    struct Case {
        const char* name;
        std::string text;
        int level, direct;
        bool rewritten;
    };
    // Address and channels are valid here, so rows built on this text differ only in level and
    // direct and must not trigger a rewrite.
    const std::string ok = "\"url\":\"https://x.test\",\"audiochannel\":[\"orvex\",\"tavira\"]";
    // An unusable level reads as 2 and an unusable direct as 0. The value 4294967296 is 2^32,
    // which would become 0 if cut to 32 bits; expecting 2 shows it is rejected instead.
    const Case cases[] = {
        {"level as string", "{" + ok + ",\"level\":\"3\"}", 2, 0, false},
        {"level too big", "{" + ok + ",\"level\":4294967296,\"direct\":7}", 2, 7, false},
        {"level fractional", "{" + ok + ",\"level\":1.5,\"direct\":true}", 2, 0, false},
        {"upper-case HTTPS", "{\"url\":\"HTTPS://x.test\",\"audiochannel\":[\"orvex\"],\"level\":1}",
         1, 0, true},
        {"url not a string", "{\"url\":5,\"audiochannel\":[\"orvex\"]}", 2, 0, true},
        {"no channels", "{\"url\":\"https://x.test\",\"level\":3}", 3, 0, true},
        {"empty channels", "{\"url\":\"https://x.test\",\"audiochannel\":[]}", 2, 0, true},
        {"channels not an array", "{\"url\":\"https://x.test\",\"audiochannel\":\"orvex\"}", 2, 0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset a row could pass on the level or flag left by the row before it.
        LoginConfigTesting::reset();
        writeConfig(c.text);
        LoginConfig::getHostUrl();
        EXPECT_EQ(c.level, LoginConfig::getLevel());
        EXPECT_EQ(c.direct, LoginConfig::getDirect());
        EXPECT_EQ(c.rewritten, readConfig() != c.text);
        if (c.rewritten) {
            const Json::Value root = readConfigJson();
            // The rewritten file stores the level in effect, so a file that had none now says 2.
            EXPECT_EQ(c.level, root["level"].asInt());
            EXPECT_TRUE(root["audiochannel"].isArray());
            EXPECT_GE(root["audiochannel"].size(), 1u);
        }
    }
}

// Text that does not parse is treated differently from a missing file: the default address is
// returned, but nothing is written over the user's file. The level also stays at 0 here, not at
// the 2 used when parsed JSON has no usable level.
TEST_F(ConfigTest, NotJsonChangesNothing) {
    writeConfig("this is not json");
    EXPECT_EQ(lmws::defaultApiAddress(), LoginConfig::getHostUrl());
    EXPECT_EQ("this is not json", readConfig());
    EXPECT_EQ(0, LoginConfig::getLevel());
}

// The channel list is missing, which forces a rewrite; everything else the user had must come
// through it. The password contains a quote, so it also checks that the stored base64 survives
// unchanged.
TEST_F(ConfigTest, RepairKeepsAddressAndRememberedCredentials) {
    writeConfig("{\"url\":\"https://kept.test\",\"name\":\"" + b64("teacher") + "\",\"psw\":\"" +
                b64("secret\"pw") + "\",\"level\":2,\"direct\":1}");
    EXPECT_STREQ("https://kept.test", LoginConfig::getHostUrl());
    const Json::Value root = readConfigJson();
    EXPECT_EQ("https://kept.test", root["url"].asString());
    EXPECT_EQ(b64("teacher"), root["name"].asString());
    EXPECT_EQ(b64("secret\"pw"), root["psw"].asString());
    EXPECT_EQ(1, root["direct"].asInt());
    const std::string text = readConfig();
    // Key order of the file stays fixed.
    EXPECT_LT(text.find("\"url\""), text.find("\"audiochannel\""));
    EXPECT_LT(text.find("\"audiochannel\""), text.find("\"name\""));
    EXPECT_LT(text.find("\"psw\""), text.find("\"level\""));
    EXPECT_LT(text.find("\"level\""), text.find("\"direct\""));
    // Next load reports the repaired channel list.
    LoginConfig::getHostUrl();
    EXPECT_EQ(2u, LoginConfig::getAudioChannelNum());
    EXPECT_STREQ("teacher", LoginConfig::getUserName());
}

// The address holds quotes and a backslash, which would break the JSON if written raw. It is
// checked once through an independent parse and once through the client's own load.
TEST_F(ConfigTest, InitLogFileEscapesValues) {
    LoginConfig::initLogFile("https://a.test/\"quoted\"\\path", "n", "p");
    const Json::Value root = readConfigJson();
    EXPECT_EQ("https://a.test/\"quoted\"\\path", root["url"].asString());
    EXPECT_EQ(b64("n"), root["name"].asString());
    EXPECT_EQ("https://a.test/\"quoted\"\\path", std::string(LoginConfig::getHostUrl()));
}

// The file carries the password: whatever the umask or an older file's
// mode, only its owner may read it.
TEST_F(ConfigTest, TheSavedFileIsTheOwnersAlone) {
    // Both starting points matter because the mode given when a file is created has no effect on a
    // file that already exists.
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "over an older file readable by all" : "a new file");
        if (older) {
            writeConfig("{}");
            ASSERT_EQ(0, chmod(configPath().c_str(), 0666));
        } else {
            std::remove(configPath().c_str());
        }
        // With the umask at 0 nothing is filtered from the mode the code asks for, so a file
        // created as 0666 would show up as such. The umask belongs to the whole process and is put
        // back straight after the call.
        const mode_t umaskBefore = umask(0);
        LoginConfig::initLogFile("https://a.test", "n", "secret");
        umask(umaskBefore);
        struct stat st {};
        ASSERT_EQ(0, stat(configPath().c_str(), &st));
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(0600u, st.st_mode & 0777u);
        EXPECT_EQ(b64("secret"), readConfigJson()["psw"].asString());
    }
}

// Three bytes encode to four base64 characters without padding, so it is the blank, not an equals
// sign, that ends the decoding after "abc".
TEST_F(ConfigTest, NameDecodedUpToBlank) {
    writeConfig("{\"url\":\"https://x.test\",\"audiochannel\":[\"orvex\"],\"name\":\"" +
                b64("abc") + " " + b64("def") + "\"}");
    LoginConfig::getHostUrl();
    EXPECT_STREQ("abc", LoginConfig::getUserName());
}

TEST_F(ConfigTest, ChannelsAsString) {
    writeConfig("{\"url\":\"https://x.test\",\"audiochannel\":[\"orvex\",\"tavira\",\"corvane\"]}");
    LoginConfig::getHostUrl();
    char buffer[64] = "untouched";
    LoginConfig::getAudioChannelsAsString(buffer, sizeof(buffer));
    EXPECT_STREQ("orvex,tavira,corvane", buffer);

    char small[8];
    LoginConfig::getAudioChannelsAsString(small, sizeof(small));
    // Eight bytes hold seven characters and the terminator, so the text is cut inside the second
    // name, not at a comma.
    EXPECT_STREQ("orvex,t", small);  // cut to fit, still terminated

    char keep[8] = "keep";
    // A zero size or a null buffer must be a no-op, which the unchanged "keep" confirms for the
    // first.
    LoginConfig::getAudioChannelsAsString(keep, 0);
    LoginConfig::getAudioChannelsAsString(nullptr, 8);
    EXPECT_STREQ("keep", keep);

    LoginConfigTesting::reset();  // empty list leaves the buffer untouched
    LoginConfig::getAudioChannelsAsString(keep, sizeof(keep));
    EXPECT_STREQ("keep", keep);
}

}  // namespace
