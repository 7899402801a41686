/*
 * Checks how chat and presence events are turned into node objects, by building each node from a
 * literal event text and comparing what its getters return. An event is an array of a name and one
 * payload; the chat and presence cases expect a text with extra or missing elements to give empty
 * strings and zeros instead of an error. List lookups past the end are held to the same rule. The
 * nodes are independent of each other, and the one piece of process-wide state changed here is the
 * time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "chat_nodes.h"

namespace {

TEST(MessageNode, ChatMessageEvent) {
    struct Case {
        const char* text;
        const char* nickname;
        const char* role;
        const char* msg;
        long long timestamp;
    };
    // A third array element rejects the whole event, so even its nickname is lost. Conversion
    // works one way: the number 12 under "text" is read as "12", but the timestamp "5" given as
    // text stays 0.
    const Case cases[] = {
        {"[\"chat message\",{\"nickname\":\"N\",\"mobile\":\"m\",\"roule\":\"teacher\","
         "\"text\":\"hi \\\"there\\\"\",\"timestamp\":1700000000123}]",
         "N", "teacher", "hi \"there\"", 1700000000123LL},
        // The role travels under "roule"; "role" is not read.
        {"[\"chat message\",{\"nickname\":\"N\",\"role\":\"teacher\"}]", "N", "", "", 0},
        {"[\"chat message\",{\"nickname\":\"N\",\"text\":\"t\"},\"extra\"]", "", "", "", 0},
        {"[\"chat message\"]", "", "", "", 0},
        {"[\"chat message\",\"text\"]", "", "", "", 0},
        {"{\"nickname\":\"N\"}", "", "", "", 0},
        {"", "", "", "", 0},
        {"[\"chat message\",{\"text\":12,\"timestamp\":\"5\"}]", "", "", "12", 0},
    };
    for (const Case& c : cases) {
        MessageNode node(c.text);
        EXPECT_STREQ(c.nickname, node.getNickName()) << c.text;
        EXPECT_STREQ(c.role, node.getRole()) << c.text;
        EXPECT_STREQ(c.msg, node.getMsg()) << c.text;
        // The table has no column for the mobile, so this only requires a pointer that can be
        // read.
        ASSERT_NE(nullptr, node.getMobile());
        EXPECT_EQ(c.timestamp, node.getTimeStamp()) << c.text;
    }
}

TEST(MessageNode, TimeStampText) {
    // Local time of the machine; pin the zone so the text is known.
    setenv("TZ", "UTC", 1);
    // Makes the C library reread TZ, as a changed variable alone need not reach later local-time
    // conversions. The zone stays set for the rest of the process.
    tzset();
    EXPECT_EQ("", MessageNode("n", "m", "r", "t", 0).getTimeStampStr());
    EXPECT_EQ("", MessageNode("n", "m", "r", "t", -5).getTimeStampStr());
    // 1700000000007 ms is 1700000000 s, which gives 22:13:20, and a rest of 7 ms, padded to three
    // digits.
    EXPECT_EQ("2023-11-14 22:13:20:007", MessageNode("n", "m", "r", "t", 1700000000007LL).getTimeStampStr());
    EXPECT_EQ("", MessageNode("n", "m", "r", "t", 9223372036854775807LL).getTimeStampStr());
}

TEST(ChatMsgList, CatchUpEvents) {
    ChatMsgList list(
        "[\"chat message catch up events\",[{\"text\":\"a\",\"roule\":\"r\",\"mobile\":\"m\","
        "\"nickname\":\"n\",\"timestamp\":1},{\"text\":\"b\"},5]]");
    // The bare 5 still takes a slot as an empty node, so positions match the received array.
    ASSERT_EQ(3u, list.getMsgCount());
    EXPECT_STREQ("a", list.getMsgNode(0).getMsg());
    EXPECT_STREQ("r", list[0].getRole());
    EXPECT_EQ(1, list[0].getTimeStamp());
    EXPECT_STREQ("b", list[1].getMsg());
    EXPECT_STREQ("", list[2].getMsg());

    const MessageNode& past = list.getMsgNode(3);
    EXPECT_STREQ("", past.getMsg());
    EXPECT_EQ(0, past.getTimeStamp());
    // Two different invalid indexes give the same object, a shared empty node. 4000000000 does not
    // fit a signed 32-bit integer, so a narrowed index would show up here.
    EXPECT_EQ(&past, &list.getMsgNode(4000000000u));

    for (const char* empty : {"[\"chat message catch up events\",[]]",
                              "[\"chat message catch up events\",null]",
                              "[\"chat message catch up events\",{\"a\":1}]",
                              "[\"chat message catch up events\",[{}],1]", "garbage"}) {
        ChatMsgList none(empty);
        EXPECT_EQ(0u, none.getMsgCount()) << empty;
        EXPECT_STREQ("", none.getMsgNode(0).getNickName());
    }
}

TEST(PresenceNodes, UserEvents) {
    ConnectOfUserInfoNode connect(
        "[\"user connect\",{\"name\":\"N\",\"mobile\":\"m\",\"role\":\"student\",\"socketId\":42}]");
    EXPECT_STREQ("N", connect.getName());
    EXPECT_STREQ("student", connect.getRole());
    EXPECT_STREQ("42", connect.getSid());

    ConnectOfUserInfoNode rejected("[\"user connect\",{\"name\":\"N\"},1]");
    EXPECT_STREQ("", rejected.getName());
    EXPECT_STREQ("", rejected.getSid());

    // The leave event carries the socket id under "id", where the connect event uses "socketId".
    RoomOfUserInfoNode leave("[\"user leave room\",{\"id\":\"s1\",\"mobile\":\"m\",\"role\":\"r\"}]");
    EXPECT_STREQ("s1", leave.getSid());
    EXPECT_STREQ("m", leave.getMobile());
    RoomOfUserInfoNode empty;
    EXPECT_STREQ("", empty.getSid());
    RoomOfUserInfoNode copy = leave;
    EXPECT_STREQ("r", copy.getRole());
}

}  // namespace
