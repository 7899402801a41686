/*
 * Checks the signalling events in both directions: incoming texts are parsed into nodes, outgoing
 * nodes are written as text, and some of those are read back to prove that nothing changes on the
 * way. The message type decides which payload fields are read or written. The other nodes hold
 * lists of channels, users and servers. Their accessors accept an index past the end and answer
 * with an empty value or -1, and a failed second parse clears what the first one stored.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "webrtc_nodes.h"

namespace {

TEST(AudioChannelNode, ChannelNames) {
    EXPECT_EQ(0, AudioChannelNode::getTypeByName("tavira"));
    EXPECT_EQ(1, AudioChannelNode::getTypeByName("orvex"));
    EXPECT_EQ(2, AudioChannelNode::getTypeByName("corvane"));
    // Names match by exact case, and null is treated like an unknown name.
    EXPECT_EQ(-1, AudioChannelNode::getTypeByName("Orvex"));
    EXPECT_EQ(-1, AudioChannelNode::getTypeByName(nullptr));

    // Unknown names and non-text entries keep their places, so the count is 3. That makes -1
    // ambiguous: index 1 is an unknown name, index 3 is past the end.
    AudioChannelNode node("[\"audio channel\",{\"name\":\"orvex\",\"others\":[\"tavira\",\"x\",1]}]");
    EXPECT_EQ(1, node.getType());
    ASSERT_TRUE(node.haveOthers());
    EXPECT_EQ(3u, node.otherCount());
    EXPECT_EQ(0, node.getOtherType(0));
    EXPECT_EQ(-1, node.getOtherType(1));
    EXPECT_EQ(-1, node.getOtherType(3));

    AudioChannelNode alone("[\"audio channel\",{\"name\":\"tavira\"}]");
    EXPECT_FALSE(alone.haveOthers());
    EXPECT_EQ(0u, alone.otherCount());
    // The extra element makes the event invalid, and the type from the first parse is reset
    // instead of kept.
    alone.parseJson("[\"audio channel\",{\"name\":\"tavira\"},1]");
    EXPECT_EQ(-1, alone.getType());
}

// The payload is read according to type, and fields of other kinds stay unset.
TEST(WebRTCMessageNode, ReadsByKind) {
    WebRTCMessageNode offer(
        "[\"message\",{\"to\":\"a\",\"from\":\"b\",\"sid\":\"1\",\"roomType\":\"video\","
        "\"type\":\"offer\",\"prefix\":\"web\",\"payload\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}}]");
    EXPECT_STREQ("b", offer.from.toString());
    EXPECT_STREQ("v=0\r\n", offer.sdp.toString());
    // A field that was not read gives null, whereas the failed parse at the end of this test
    // leaves empty texts. Callers must cope with both.
    EXPECT_EQ(nullptr, offer.candidate.toString());

    WebRTCMessageNode candidate(
        "[\"message\",{\"type\":\"candidate\",\"payload\":{\"candidate\":{\"candidate\":\"c\","
        "\"sdpMid\":\"0\"}}}]");
    EXPECT_STREQ("c", candidate.candidate.toString());
    // A candidate without a line index gets 0, while a rejected event gives -1.
    EXPECT_EQ(0, candidate.sdpMLineIndex);

    // This kind carries no payload, so the sdp is ignored although the text contains one.
    WebRTCMessageNode end("[\"message\",{\"to\":\"a\",\"type\":\"endOfCandidates\",\"payload\":{\"sdp\":\"x\"}}]");
    EXPECT_STREQ("a", end.to.toString());
    EXPECT_EQ(nullptr, end.sdp.toString());

    WebRTCMessageNode mute("[\"message\",{\"type\":\"mute\",\"payload\":{\"name\":\"audio\"}}]");
    EXPECT_STREQ("audio", mute.name.toString());
    EXPECT_NE(nullptr, std::strstr(mute.jsonText.toString(), "\"mute\""));

    mute.parseJson("[\"message\"]");
    EXPECT_STREQ("", mute.name.toString());
    EXPECT_STREQ("", mute.jsonText.toString());
    EXPECT_EQ(-1, mute.sdpMLineIndex);
}

// Fills the envelope fields shared by the written forms. The payload is left to the test, and from
// stays unset because it is not written.
WebRTCMessageNode outgoing(const char* type) {
    WebRTCMessageNode node;
    node.init();
    node.to = "a";
    node.sid = "b";
    node.roomType = "video";
    node.type = type;
    node.prefix = "windows_native";
    return node;
}

TEST(WebRTCMessageNode, WrittenForms) {
    WebRTCMessageNode mute = outgoing("mute");
    mute.name = "video";
    // The text is compared byte for byte, including the space after "to": that this form has and
    // the endOfCandidates form does not.
    EXPECT_STREQ(
        "[\"message\",{\"to\": \"a\",\"sid\":\"b\",\"roomType\":\"video\",\"type\":\"mute\","
        "\"payload\":{\"name\":\"video\"},\"prefix\":\"windows_native\"}]",
        mute.toJsonString());

    WebRTCMessageNode end = outgoing("endOfCandidates");
    end.sdp = "ignored";
    EXPECT_STREQ(
        "[\"message\",{\"to\":\"a\",\"sid\":\"b\",\"roomType\":\"video\",\"type\":\"endOfCandidates\","
        "\"prefix\":\"windows_native\"}]",
        end.toJsonString());

    WebRTCMessageNode cand = outgoing("candidate");
    cand.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
    cand.sdpMid = "0";
    cand.sdpMLineIndex = 1;
    EXPECT_STREQ(
        "[\"message\",{\"to\":\"a\",\"sid\":\"b\",\"roomType\":\"video\",\"type\":\"candidate\","
        "\"payload\":{\"candidate\":{\"candidate\":\"candidate:1 1 udp 2122260223 127.0.0.1 50000 "
        "typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":1}},\"prefix\":\"windows_native\"}]",
        cand.toJsonString());

    WebRTCMessageNode unknown = outgoing("hello");
    // An unknown type produces an empty text, not null and not a partial message.
    EXPECT_STREQ("", unknown.toJsonString());
}

// Raw SDP texts with line breaks and quotes are escaped and read back unchanged.
TEST(WebRTCMessageNode, GoldenRoundTrip) {
    const char* sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=msid-semantic: WMS \"x\"\\y\r\n";
    for (const char* type : {"offer", "answer"}) {
        WebRTCMessageNode sent = outgoing(type);
        sent.payloadType = type;
        sent.sdp = sdp;
        const std::string text = sent.toJsonString();
        // Line breaks in the sdp must leave as escapes, so no raw newline may appear in the text.
        EXPECT_EQ(std::string::npos, text.find('\n'));
        EXPECT_EQ(0u, text.find("[\"message\",{\"to\": \"a\",\"sid\":\"b\""));
        WebRTCMessageNode got(text);
        EXPECT_STREQ(sdp, got.sdp.toString());
        EXPECT_STREQ(type, got.payloadType.toString());
        EXPECT_STREQ("windows_native", got.prefix.toString());
    }
    WebRTCMessageNode cand = outgoing("candidate");
    cand.candidate = "c \"q\"";
    cand.sdpMid = "audio";
    cand.sdpMLineIndex = 2;
    WebRTCMessageNode gotCand(cand.toJsonString());
    EXPECT_STREQ("c \"q\"", gotCand.candidate.toString());
    EXPECT_STREQ("audio", gotCand.sdpMid.toString());
    EXPECT_EQ(2, gotCand.sdpMLineIndex);

    WebRTCMessageNode mute = outgoing("unmute");
    mute.name = "audio";
    EXPECT_STREQ("audio", WebRTCMessageNode(mute.toJsonString()).name.toString());
}

// The limit applies to the finished message, not to the sdp alone. 10100 plain characters still
// fit together with the envelope, 10240 do not, and the result is then empty instead of cut short.
TEST(WebRTCMessageNode, OversizedMessageIsRefused) {
    WebRTCMessageNode offer = outgoing("offer");
    offer.payloadType = "offer";
    offer.sdp = std::string(10100, 's');
    EXPECT_STRNE("", offer.toJsonString());
    offer.sdp = std::string(10240, 's');
    EXPECT_STREQ("", offer.toJsonString());
    // Escaping counts: quotes double in size on the wire.
    offer.sdp = std::string(6000, '"');
    EXPECT_STREQ("", offer.toJsonString());
}

// A clock in seconds would give a value about a thousand times smaller and fail the bound. The
// number exceeds 32 bits, hence atoll.
TEST(WebRTCMessageNode, SidIsTheLocalClockInMilliseconds) {
    const long long sid = std::atoll(WebRTCMessageNode::generateSid());
    EXPECT_GT(sid, 1600000000000LL);
}

// Clients are listed in the order of users, and a user whose entry is null is left out. u2 is
// therefore user 1 but client 0, so an index into one list must not be used for the other.
TEST(WebRTCJoin, ClientsFollowUsers) {
    WebRTCJoin join(
        "[\"clients\",{\"users\":[{\"id\":\"u1\",\"mobile\":\"m1\",\"role\":\"teacher\"},"
        "{\"id\":\"u2\",\"mobile\":\"m2\",\"role\":\"student\"}],"
        "\"clients\":{\"u2\":{\"screen\":false,\"video\":1,\"audio\":true},\"u1\":null}}]");
    ASSERT_EQ(2u, join.getUsersCount());
    ASSERT_EQ(1u, join.getClientsCount());
    EXPECT_STREQ("u2", join.getClientAt(0).id.toString());
    // The flag was sent as the number 1, which counts as true.
    EXPECT_TRUE(join.getClientAt(0).video);
    EXPECT_TRUE(join.getClientAt(0).audio);
    EXPECT_FALSE(join.getClientAt(0).screen);
    EXPECT_STREQ("m1", join.getUserAt(0).mobile.toString());
    // Past the end comes an empty client with a null id and false flags.
    const WebRTCJoin::Client& past = join.getClientAt(1);
    EXPECT_EQ(nullptr, past.id.toString());
    EXPECT_FALSE(past.audio);
    EXPECT_EQ(nullptr, join.getUserAt(5).id.toString());

    join.parseJson("[\"clients\",{\"users\":[{\"id\":\"u1\"}]},1]");
    EXPECT_EQ(0u, join.getUsersCount());
    EXPECT_EQ(0u, join.getClientsCount());
}

TEST(WebRTCUserJoinRoom, ChannelsAndDefaults) {
    WebRTCUserJoinRoom room;
    EXPECT_STREQ("", room.getId());
    room.parseJson(
        "[\"user join room\",{\"id\":\"i\",\"mobile\":\"m\",\"role\":\"r\",\"channel\":[\"orvex\",\"tavira\",\"Orvex\"]}]");
    EXPECT_STREQ("i", room.getId());
    ASSERT_EQ(3u, room.getChannelCount());
    // Channels become the same numbers as in getTypeByName, in the order sent. An unknown name
    // keeps its place as -1.
    EXPECT_EQ(1, room.getChannelTypeAt(0));
    EXPECT_EQ(0, room.getChannelTypeAt(1));
    EXPECT_EQ(-1, room.getChannelTypeAt(2));
    EXPECT_EQ(-1, room.getChannelTypeAt(3));
}

TEST(ServerLists, TurnAndStun) {
    TurnServers turn(
        "[\"turnservers\",[{\"url\":\"turn:127.0.0.1:3478\",\"username\":\"u\",\"credential\":\"c\"},{}]]");
    // The empty object counts as a server with empty texts, so a count above zero does not promise
    // a usable url.
    ASSERT_EQ(2u, turn.getTunerServerCount());
    EXPECT_STREQ("turn:127.0.0.1:3478", turn.getUrlOf(0));
    EXPECT_STREQ("u", turn.getUserNameOf(0));
    EXPECT_STREQ("c", turn.getCredentialOf(0));
    EXPECT_STREQ("", turn.getUrlOf(1));
    EXPECT_STREQ("", turn.getUrlOf(2));
    EXPECT_STREQ("", turn.getCredentialOf(2));

    STurnServers stun("[\"stunservers\",[{\"url\":\"stun:127.0.0.1:3478\",\"expiry\":60},{\"url\":\"s2\"}]]");
    ASSERT_EQ(2u, stun.getServerCount());
    EXPECT_EQ(60, stun.getExpiry(0));
    // A missing expiry reads as 0, and only an index past the end gives -1.
    EXPECT_EQ(0, stun.getExpiry(1));
    EXPECT_EQ(-1, stun.getExpiry(2));
    EXPECT_STREQ("", stun.getServerUrlOf(2));
    stun.parseJson("not json");
    EXPECT_EQ(0u, stun.getServerCount());
}

}  // namespace
