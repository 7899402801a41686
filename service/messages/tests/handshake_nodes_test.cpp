/*
 * Checks the texts exchanged while a connection is set up: the reply naming the server, the first
 * polling packet, and the query string of the connect request. The first two are read from
 * literals. The query also contains audio channels from the login configuration, which is static
 * state, so those tests share a fixture that writes a configuration into a temporary directory and
 * loads it beforehand.
 */
#include <gtest/gtest.h>

#include <string>

#include "file.h"
#include "handshake_nodes.h"
#include "login_config.h"
#include "test_support.h"
#include "websocket_log.h"
#include "websocket_string.h"
#include "file_testing.h"
#include "login_config_testing.h"
#include "websocket_log_testing.h"

namespace {

TEST(HandshakeNodes, FetchServerReply) {
    struct Case {
        const char* reply;
        int code;
        const char* data;
    };
    // A parsed reply without a code counts as 0, and only text that does not parse gives -1. The
    // number 8080 is read as text, while an object under "data" gives "".
    const Case cases[] = {
        {"{\"code\":0,\"data\":\"wss://127.0.0.1:9000\"}", 0, "wss://127.0.0.1:9000"},
        {"{\"data\":\"a\"}", 0, "a"},
        {"{\"code\":1,\"data\":8080}", 1, "8080"},
        {"{\"code\":1,\"data\":{\"x\":1}}", 1, ""},
        {"", -1, ""},
        {"error page", -1, ""},
    };
    for (const Case& c : cases) {
        FetchServerJsonNode node(c.reply);
        EXPECT_EQ(c.code, node.getCode()) << c.reply;
        EXPECT_STREQ(c.data, node.getData()) << c.reply;
    }
}

TEST(HandshakeNodes, PollingOpenPacket) {
    // The trailing 2:40 is the next packet of the same polling payload, with length 2 and body 40.
    // The reader has to stop at the end of the object instead of rejecting what follows.
    SIdJsonNode open(
        "{\"sid\":\"abc123\",\"upgrades\":[\"websocket\"],\"pingInterval\":25000,"
        "\"pingTimeout\":60000}2:40");
    EXPECT_STREQ("abc123", open.getSID());
    EXPECT_EQ(25000, open.getPingInterval());
    EXPECT_EQ(60000, open.getPingTimeout());

    SIdJsonNode partial("{\"sid\":\"x\"}");
    EXPECT_EQ(0, partial.getPingInterval());
    EXPECT_EQ(0, partial.getPingTimeout());

    // Empty text gives -1 for both times, where a packet that merely lacks them gives 0.
    SIdJsonNode empty("");
    EXPECT_STREQ("", empty.getSID());
    EXPECT_EQ(-1, empty.getPingInterval());
    EXPECT_EQ(-1, empty.getPingTimeout());
}

class SocketQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path must point at the temporary directory before getHostUrl runs, because
        // config.json is written there. The reset drops any configuration loaded by an earlier
        // test.
        FileTesting::setCurPath(dir_.path());
        WebSocketLogTesting::reopen();
        LoginConfigTesting::reset();
        testsupport::writeFile(dir_.file("config.json"),
                               "{\"url\":\"https://127.0.0.1\",\"audiochannel\":[\"orvex\",\"tavira\"],"
                               "\"name\":\"\",\"psw\":\"\",\"level\":0,\"direct\":0}");
        LoginConfig::getHostUrl();  // loads the channels
    }
    // Clears the static configuration while dir_ still exists, so later tests do not see these
    // channels.
    void TearDown() override { LoginConfigTesting::reset(); }

    testsupport::TempDir dir_;
};

TEST_F(SocketQueryTest, LessonConnectQuery) {
    // toUrlEncodeString escapes every byte, letters included, so "abc" becomes %61%62%63. The
    // query must insert it as it is; a second pass would turn each % into %25.
    const WebSocketString name("abc");
    SocketQueryNode query(name.toUrlEncodeString(), "13800000000", "secret", "L-1", "formal",
                          "teacher", -1, -1, 3, "polling", "");
    EXPECT_EQ(
        "name=%61%62%63&channel=orvex,tavira&mobile=13800000000&password=secret&lessonUID=L-1"
        "&lessonType=formal&role=teacher&lastIndex=-1&lastMessageIndex=-1&EIO=3"
        "&transport=polling&t=",
        query.toQueryString());
}

TEST_F(SocketQueryTest, ValuesCannotSplitTheQuery) {
    const WebSocketString name("\xe5\xbc\xa0 a&b");
    SocketQueryNode query(name.toUrlEncodeString(), "1 3", "p&w=d+#%", "L", "t", "r", 0, 0, 3,
                          "polling", "");
    const std::string text = query.toQueryString();
    // The name arrives escaped, but the query escapes the mobile and password itself and keeps
    // their letters: "1 3" becomes 1%203.
    EXPECT_NE(std::string::npos, text.find("name=%E5%BC%A0%20%61%26%62&"));
    EXPECT_NE(std::string::npos, text.find("&mobile=1%203&"));
    EXPECT_NE(std::string::npos, text.find("&password=p%26w%3Dd%2B%23%25&"));
}

TEST_F(SocketQueryTest, OverlongQueryIsRefused) {
    // Together with the other parameters, 850 characters fit and 1100 do not; the exact limit lies
    // between and is not fixed here.
    const std::string fits(850, 'p');
    SocketQueryNode ok("n", "m", fits, "L", "t", "r", -1, -1, 3, "polling", "");
    EXPECT_FALSE(ok.toQueryString().empty());
    const std::string tooLong(1100, 'p');
    SocketQueryNode refused("n", "m", tooLong, "L", "t", "r", -1, -1, 3, "polling", "");
    EXPECT_EQ("", refused.toQueryString());
}

}  // namespace
