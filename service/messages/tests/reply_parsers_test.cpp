/*
 * Checks how JSON texts become plain C++ values, first in the shared helpers that parse, convert
 * and escape, then in the reply and event parsers that fill the caller's variables. What a parser
 * does with a missing or mistyped member differs from one to the next: it may store a preset,
 * clear the variable or leave it alone. Many tests therefore pass the same variables to several
 * calls in a row, so a value left over from an earlier call would be noticed, and the order of
 * those calls matters. The last test covers the catch-up reader, which appends to a list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reading.h"
#include "reply_parsers.h"
#include "whiteboard_data_action.h"

namespace {

namespace js = lmws::json;

// Only the first JSON value has to be well formed. In the first text, reading stops at the brace
// that closes the code object, so the rest does not turn success into failure.
TEST(JsonReading, FirstValueIsReadAndTrailingTextIgnored) {
    Json::Value root;
    ASSERT_TRUE(js::parse("{\"code\":1}5:40{\"sid\":2}", root));
    EXPECT_EQ(1, root["code"].asInt());
    // Comments before and after the value are skipped as well.
    ASSERT_TRUE(js::parse("/* note */ [1,2] // tail", root));
    EXPECT_EQ(2u, root.size());
    for (const char* rejected : {"", "   ", "not json", "{\"a\":", "'x'"}) {
        EXPECT_FALSE(js::parse(rejected, root)) << rejected;
    }
    // Deep nesting is a rejected text, not an exception.
    EXPECT_FALSE(js::parse(std::string(100000, '['), root));
}

// No conversion throws: a value that does not suit the requested type reads as zero, false or an
// empty text.
TEST(JsonReading, ConversionTable) {
    Json::Value root;
    // The position in this array is the index used in the rows below, so the two must be changed
    // together.
    ASSERT_TRUE(js::parse("[\"7x\",-12,2.9,-2.9,true,false,null,[1],{\"a\":1},4294967296,"
                          "9223372036854775807,1e30]",
                          root));
    struct Row {
        int index;
        const char* text;
        int asInt;
        long long asInt64;
        bool asBool;
        double asDouble;
    };
    // Texts of fractions carry 17 significant digits, hence 2.8999999999999999 for 2.9. Integers
    // are cut toward zero, so -2.9 gives -2 and not -3. 4294967296 is too big for int and gives 0
    // there, but is kept as a 64-bit value; 1e30 fits neither integer type, yet still counts as
    // true.
    const Row rows[] = {
        {0, "7x", 0, 0, false, 0},
        {1, "-12", -12, -12, true, -12},
        {2, "2.8999999999999999", 2, 2, true, 2.9},
        {3, "-2.8999999999999999", -2, -2, true, -2.9},
        {4, "true", 1, 1, true, 1},
        {5, "false", 0, 0, false, 0},
        {6, "", 0, 0, false, 0},
        {7, "", 0, 0, false, 0},
        {8, "", 0, 0, false, 0},
        {9, "4294967296", 0, 4294967296LL, true, 4294967296.0},
        {10, "9223372036854775807", 0, 9223372036854775807LL, true, 9223372036854775807.0},
        {11, "1e+30", 0, 0, true, 1e30},
    };
    for (const Row& row : rows) {
        const Json::Value& v = root[row.index];
        EXPECT_EQ(row.text, js::asText(v)) << row.index;
        EXPECT_EQ(row.asInt, js::asInt(v)) << row.index;
        EXPECT_EQ(row.asInt64, js::asInt64(v)) << row.index;
        EXPECT_EQ(row.asBool, js::asBool(v)) << row.index;
        EXPECT_DOUBLE_EQ(row.asDouble, js::asDouble(v)) << row.index;
    }
    // Members of anything but an object read as absent.
    EXPECT_TRUE(js::member(root, "a").isNull());
    EXPECT_TRUE(js::member(root[0], "a").isNull());
    // Element 8 is the object {"a":1}; asking it for a position gives null, just as asking an
    // array for a member does.
    EXPECT_TRUE(js::element(root[8], 0).isNull());
}

// A text value keeps all three characters, while the node text ends at the NUL and has length 1.
// The expected strings are built with an explicit length because a plain literal would also end
// there.
TEST(JsonReading, EscapedNulEndsNodeTextsOnly) {
    Json::Value root;
    ASSERT_TRUE(js::parse("{\"a\":\"x\\u0000y\"}", root));
    EXPECT_EQ(std::string("x\0y", 3), js::asText(root["a"]));
    EXPECT_EQ(1u, js::asWsText(root["a"]).getLength());

    std::string code;
    std::string data;
    std::string message;
    parseUploadVideoReply("{\"code\":\"1\",\"data\":\"a\\u0000b\"}", code, data, message);
    EXPECT_EQ(std::string("a\0b", 3), data);
}

TEST(JsonReading, EscapeCoversQuotesBackslashesAndControls) {
    EXPECT_EQ("plain text 1.5", js::escape("plain text 1.5"));
    EXPECT_EQ("a\\\"b\\\\c\\r\\n\\t\\u0001\\u007f", js::escape("a\"b\\c\r\n\t\x01\x7f"));
    // The bytes of a UTF-8 character pass through unchanged.
    EXPECT_EQ("\xe4\xb8\xad", js::escape("\xe4\xb8\xad"));
}

// The two parsers accept opposite kinds of code: parseReplyCode wants a number,
// parseUserActionReply wants a text. Whatever they do not accept becomes -1.
TEST(ReplyParsers, GuardedCodes) {
    struct Case {
        const char* reply;
        int replyCode;       // parseReplyCode
        int userActionCode;  // parseUserActionReply
    };
    // 2.0 counts as the whole number 2, but 2.5 and 4294967296, which is beyond int, do not count.
    // From the text "12abc" the leading digits give 12.
    const Case cases[] = {
        {"{\"code\":\"1\"}", -1, 1},
        {"{\"code\":1}", 1, -1},
        {"{\"code\":2.0}", 2, -1},
        {"{\"code\":2.5}", -1, -1},
        {"{\"code\":4294967296}", -1, -1},
        {"{}", -1, -1},
        {"[1,2]", -1, -1},
        {"null", -1, -1},
        {"", -1, -1},
        {"{\"code\":\"12abc\"} trailing", -1, 12},
    };
    for (const Case& c : cases) {
        // 99 is expected by no case, so a parser that left the code untouched would be caught.
        int code = 99;
        parseReplyCode(c.reply, code);
        EXPECT_EQ(c.replyCode, code) << c.reply;
        std::string message = "old";
        parseUserActionReply(c.reply, code, message);
        EXPECT_EQ(c.userActionCode, code) << c.reply;
    }
}

// Failure has no common code: the video upload presets "0", the file and voice uploads "-1".
TEST(ReplyParsers, TextCodesKeepTheirPresets) {
    std::string code;
    std::string data;
    std::string message;
    std::string fileName;
    parseUploadVideoReply("not json", code, data, message);
    EXPECT_EQ("0", code);
    // A numeric code is not taken, so "0" stays, yet data and message are still read.
    parseUploadVideoReply("{\"code\":1,\"data\":\"d\",\"message\":\"m\"}", code, data, message);
    EXPECT_EQ("0", code);
    EXPECT_EQ("d", data);
    EXPECT_EQ("m", message);

    parseUploadFileReply("not json", code, fileName);
    EXPECT_EQ("-1", code);
    // The file name is read only when the code is a text.
    parseUploadFileReply("{\"code\":1,\"data\":{\"fileName\":\"f.png\"}}", code, fileName);
    EXPECT_EQ("-1", code);
    EXPECT_EQ("", fileName);
    parseUploadFileReply("{\"code\":\"1\",\"data\":{\"fileName\":\"f.png\"}}", code, fileName);
    EXPECT_EQ("1", code);
    EXPECT_EQ("f.png", fileName);

    parseUploadVoiceReply("{\"code\":\"1\",\"message\":\"ok\",\"data\":{\"fileName\":\"v.mp3\"}}",
                          code, message, fileName);
    EXPECT_EQ("1", code);
    EXPECT_EQ("ok", message);
    EXPECT_EQ("v.mp3", fileName);
    parseUploadVoiceReply("{\"code\":1}", code, message, fileName);
    EXPECT_EQ("-1", code);

    std::string uid;
    // Unlike the upload parsers, this one turns numbers into text, for the code as well as the
    // uid.
    parseOpenDebugLessonReply("{\"code\":1,\"data\":{\"uid\":77}}", code, uid);
    EXPECT_EQ("1", code);
    EXPECT_EQ("77", uid);
    // A readable reply without a code gives an empty text; "-1" is kept for a reply that cannot be
    // parsed, as in the last call below.
    parseOpenDebugLessonReply("{}", code, uid);
    EXPECT_EQ("", code);
    parseOpenDebugLessonReply("{\"code\":{\"x\":1},\"data\":[1]}", code, uid);
    EXPECT_EQ("", code);
    EXPECT_EQ("", uid);
    parseOpenDebugLessonReply("", code, uid);
    EXPECT_EQ("-1", code);
}

TEST(ReplyParsers, ConvertStatus) {
    int code = 0;
    std::string status;
    int docId = 42;
    std::vector<int> content = {9};
    // An unreadable reply sets only the code among the values checked here; the old docId and list
    // survive, so callers must look at the code first.
    parseConvertStatusReply("garbage", code, status, docId, content);
    EXPECT_EQ(-1, code);
    EXPECT_EQ(42, docId);
    EXPECT_EQ(std::vector<int>{9}, content);

    // Entries may be texts or numbers. Those that are neither a number nor numeric text become 0
    // instead of being dropped, so positions are kept: "x" and null both give 0. Without a docId
    // the 42 from before stays.
    parseConvertStatusReply(
        "{\"code\":0,\"data\":{\"status\":\"done\",\"docContent\":[\"12\",12,\"x\",\"-3\",null]}}",
        code, status, docId, content);
    EXPECT_EQ(0, code);
    EXPECT_EQ("done", status);
    EXPECT_EQ(42, docId);
    EXPECT_EQ((std::vector<int>{12, 12, 0, -3, 0}), content);

    // A missing code gives -1 even though the rest is read, and a missing docContent empties the
    // list.
    parseConvertStatusReply("{\"data\":{\"docId\":7}}", code, status, docId, content);
    EXPECT_EQ(-1, code);
    EXPECT_EQ(7, docId);
    EXPECT_TRUE(content.empty());
}

// A root object with only code and data is ignored. The presets "x" prove that the outputs are
// cleared even then.
TEST(ReplyParsers, IspNeedsThreeRootMembersAndRegionForCity) {
    std::string city = "x";
    std::string isp = "x";
    std::string ip = "x";
    const std::string data = "\"data\":{\"city\":\"C\",\"region\":\"R\",\"isp\":\"I\",\"ip\":\"1.2.3.4\"}";
    parseIspReply("{\"code\":0," + data + "}", city, isp, ip);
    EXPECT_EQ("", city + isp + ip);
    parseIspReply("{\"code\":0,\"msg\":\"\"," + data + "}", city, isp, ip);
    EXPECT_EQ("C", city);
    EXPECT_EQ("I", isp);
    EXPECT_EQ("1.2.3.4", ip);
    // Without a region the city is dropped although it is present; the provider is still taken.
    parseIspReply("{\"code\":0,\"msg\":\"\",\"data\":{\"city\":\"C\",\"isp\":\"I\"}}", city, isp, ip);
    EXPECT_EQ("", city);
    EXPECT_EQ("I", isp);
    // Three elements match the required count, but an array is not an object and gives nothing.
    parseIspReply("[1,2,3]", city, isp, ip);
    EXPECT_EQ("", city + isp + ip);
}

TEST(ReplyParsers, EventReaders) {
    // The number is beyond 32 bits, so it must pass through a 64-bit type unharmed.
    EXPECT_EQ(1700000000123LL, parseEventInt64("[\"lesson start\",1700000000123]"));
    EXPECT_EQ(-1, parseEventInt64("[\"lesson start\",1700000000123,1]"));
    EXPECT_EQ(-1, parseEventInt64("[\"lesson start\",\"1700000000123\"]"));
    // This is the largest unsigned 64-bit value; it does not fit the signed result and gives -1
    // instead of wrapping.
    EXPECT_EQ(-1, parseEventInt64("[\"lesson start\",18446744073709551615]"));
    EXPECT_EQ(-1, parseEventInt64("{\"a\":1}"));

    std::string text = "old";
    // A third element is tolerated here, whereas parseEventInt64 refuses it.
    parseDebugLessonUid("[\"go debug lesson\",{\"uid\":\"u1\"},3]", text);
    EXPECT_EQ("u1", text);
    parseDebugLessonUid("[\"go debug lesson\",{\"uid\":5}]", text);
    EXPECT_EQ("", text);
    parseDebugLessonUid("[\"go debug lesson\",\"u1\"]", text);
    EXPECT_EQ("", text);
    parseConnectType("[\"connect type\",\"tavira\"]", text);
    EXPECT_EQ("tavira", text);
    parseConnectType("[\"connect type\"]", text);
    EXPECT_EQ("", text);

    int code = 0;
    std::string data;
    std::string msg;
    // The message may be a list, of which the first entry is taken. The plain text in the next
    // call gives an empty message.
    parseOnlineHelpReply("{\"code\":1,\"data\":\"d\",\"msg\":[\"first\",\"second\"]}", code, data, msg);
    EXPECT_EQ(1, code);
    EXPECT_EQ("d", data);
    EXPECT_EQ("first", msg);
    parseOnlineHelpReply("{\"code\":\"1\",\"msg\":\"plain\"}", code, data, msg);
    EXPECT_EQ(-1, code);
    EXPECT_EQ("", msg);

    double ratio = 5;
    int number = 5;
    parseConvertProgressReply("{\"ratio\":0.5,\"number\":3}", ratio, number);
    EXPECT_DOUBLE_EQ(0.5, ratio);
    EXPECT_EQ(3, number);
    // The ratio is not converted from text and 3.5 is not a whole number, so both fall back to 0
    // and the earlier results are overwritten.
    parseConvertProgressReply("{\"ratio\":\"0.5\",\"number\":3.5}", ratio, number);
    EXPECT_DOUBLE_EQ(0, ratio);
    EXPECT_EQ(0, number);
}

TEST(ReplyParsers, VoiceAndVideoFileEvents) {
    std::string fileName;
    std::string type;
    double dragtime = 0;
    int width = 0;
    int height = 0;
    parseVoiceFileEvent(
        "[\"receive voice file\",{\"url\":\"u.mp3\",\"fileName\":\"f.mp3\",\"type\":\"mp3\","
        "\"dragtime\":1.5}]",
        fileName, type, dragtime);
    EXPECT_EQ("f.mp3", fileName);
    EXPECT_EQ("mp3", type);
    EXPECT_DOUBLE_EQ(1.5, dragtime);
    // fileName wins when it is a text; here it is a number, so the url takes its place.
    parseVoiceFileEvent("[\"receive voice file\",{\"url\":\"u.mp3\",\"fileName\":7}]", fileName,
                        type, dragtime);
    EXPECT_EQ("u.mp3", fileName);
    EXPECT_EQ("", type);
    EXPECT_DOUBLE_EQ(0, dragtime);
    parseVideoFileEvent(
        "[\"receive video file\",{\"url\":\"v.mp4\",\"width\":640,\"height\":480.0}]", fileName,
        type, dragtime, width, height);
    EXPECT_EQ("v.mp4", fileName);
    EXPECT_EQ(640, width);
    EXPECT_EQ(480, height);
    // One element too many rejects the event as a whole, which clears the name and size from the
    // call before.
    parseVideoFileEvent("[\"receive video file\",{\"url\":\"v.mp4\"},1]", fileName, type, dragtime,
                        width, height);
    EXPECT_EQ("", fileName);
    EXPECT_EQ(0, width);
}

// The result is the size of the list after appending, not the number of actions added: two were
// there, three come in, so 5 is returned. A short entry such as [1,2] still takes its place in the
// list, as a reset action.
TEST(ReplyParsers, CatchUpDataIsStrictAndAppends) {
    std::vector<WhiteBoardDataAction> actions(2);
    const std::string text =
        "[\"whiteboard catch up data\",[[1,2,3,\"brush\",[4,\"#ff0000\"]],[5.5,6,3,true],"
        "[1,2]]]";
    EXPECT_EQ(5, parseWhiteBoardCatchUpData(text, actions));
    ASSERT_EQ(5u, actions.size());
    EXPECT_STREQ("brush", actions[2].getActionName());
    EXPECT_EQ(2u, actions[2].getParamsCount());
    EXPECT_FLOAT_EQ(5.5f, actions[3].getX());
    EXPECT_TRUE(actions[3].isEndAction());
    EXPECT_EQ(-1, actions[4].getActionId());  // too short: reset

    // Here the whole text must be right: trailing characters, a third element, a non-array payload
    // and a missing final bracket are refused. The last case holds a complete action, and even
    // that is not appended.
    const struct {
        const char* text;
    } rejected[] = {
        {"[\"whiteboard catch up data\",[]] x"},
        {"[\"whiteboard catch up data\",[],1]"},
        {"[\"whiteboard catch up data\",{}]"},
        {"{\"a\":1}"},
        {""},
        {"[\"whiteboard catch up data\",[[1,2,3]]"},
    };
    for (const auto& r : rejected) {
        EXPECT_EQ(0, parseWhiteBoardCatchUpData(r.text, actions)) << r.text;
    }
    EXPECT_EQ(5u, actions.size());
    // An empty list with trailing white space is accepted and returns the unchanged size. Thus 0
    // signals refusal here only because the list already holds entries.
    EXPECT_EQ(5, parseWhiteBoardCatchUpData("[\"whiteboard catch up data\",[]]  \n", actions));
    EXPECT_EQ(0, parseWhiteBoardCatchUpData(std::string(200000, '['), actions));
}

}  // namespace
