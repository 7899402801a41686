// Feeds arbitrary bytes to every reader of the message classes and writes
// back what they read, so no reader may crash, throw or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "message_nodes.h"

namespace {

// Taking the result by reference means the call that produces it must run; only its size goes to
// the sink, not its contents.
template <typename T>
void touch(const T& value) {
    volatile size_t sink = sizeof(value);
    (void)sink;
}

// Walks the text up to its terminating NUL. The volatile sink keeps the compiler from dropping the
// reads, so a missing terminator or dangling pointer shows up under a memory checker. Null is
// skipped, since a text that was not read may be null.
void readText(const char* text) {
    volatile size_t sink = 0;
    if (text) {
        while (*text) sink = sink + static_cast<unsigned char>(*text++);
    }
}

}  // namespace

// libFuzzer calls this once per input. The same bytes go to each reader, whatever format it
// expects, and the objects are local, so no state passes from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input carries no terminator and may hold NUL bytes, so it is copied by length.
    const std::string text(reinterpret_cast<const char*>(data), size);

    LoadBaseInfo base(text);
    base.parseJson2(text);
    readText(base.getData().avatar.toString());
    LessonListNode lessons(text);
    for (unsigned i = 0; i < lessons.getLessonCount(); ++i) readText(lessons.getLessonAt(i).uid.toString());
    LessonListNode::Lesson current;
    LessonListNode::parseCurrentLesson(text, current);
    RecordLessonListNode records(text);

    FetchServerJsonNode fetch(text);
    readText(fetch.getData());
    SIdJsonNode sid(text);
    readText(sid.getSID());

    MessageNode message(text);
    readText(message.getTimeStampStr().c_str());
    ChatMsgList chat(text);
    // The index is one past the last message on purpose: an out-of-range request must still give a
    // node whose text can be read.
    readText(chat.getMsgNode(chat.getMsgCount()).getMsg());
    RoomOfUserInfoNode room(text);
    ConnectOfUserInfoNode connect(text);

    AuthTokenNode token(text);
    UploadResultNode upload(text);
    DocmentsNode docs;
    docs.parseJson(text);
    // Entry 0 is asked for without checking the count, so an empty list is covered too.
    readText(docs.getNodeAt(0).name.toString());
    SelectDocResultNode select;
    select.parseJson(text);
    readText(select.getFileName(0));
    LessonCommentResultNode comment(text);
    ShareCourseWareResultNode share(text);

    WhiteBoardDataAction action(text);
    readText(action.toJsonString().c_str());
    // The same action goes through several readers in a row, so what one leaves behind is the
    // starting state of the next. Writing it out in between exercises the mixed states as well.
    action.parseFromJson2(text);
    action.parseScrollJson(text);
    action.parseLoadSlideJson(text);
    readText(action.toJsonString().c_str());
    action.parseSwitchSlideJson(text);
    action.parseMiddleJson(text);
    std::vector<WhiteBoardDataAction> actions;
    parseWhiteBoardCatchUpData(text, actions);
    for (const WhiteBoardDataAction& a : actions) readText(a.toJsonString().c_str());

    UpdateDeviceNode update(text);
    // Values just read from the input become arguments here, so odd or missing texts reach the
    // writer too.
    SendDeviceNode device(update.mobile.toString(), update.voiceid.toString(), true);
    device.addVoiceDevice(update.videoid.toString(), update.mobile.toString());
    readText(device.toJsonString().c_str());

    AudioChannelNode channel(text);
    touch(channel.getOtherType(0));
    WebRTCMessageNode rtc(text);
    readText(rtc.toJsonString());
    WebRTCJoin join(text);
    readText(join.getClientAt(0).id.toString());
    WebRTCUserJoinRoom joinRoom(text);
    TurnServers turn(text);
    readText(turn.getUrlOf(0));
    STurnServers stun(text);

    UpdateInfoNode info(text);
    readText(info.getUpdateMsgAt(0));
    LoadLessonInfo load(text);
    CloseLessonInfo close(text);
    EndedListNode ended(text);
    RemoteLogin kicked(text);
    ImageReceiverNode image(text);

    // The calls below share these results, so most parsers start from values left by an earlier
    // one.
    int code = 0;
    int docId = 0;
    int width = 0;
    int height = 0;
    double number = 0;
    std::string a, b, c;
    std::vector<int> content;
    touch(parseEventInt64(text));
    parseReplyCode(text, code);
    parseConvertStatusReply(text, code, a, docId, content);
    parseIspReply(text, a, b, c);
    parseDebugLessonUid(text, a);
    parseConnectType(text, a);
    parseUserActionReply(text, code, a);
    parseUploadFileReply(text, a, b);
    parseOpenDebugLessonReply(text, a, b);
    parseOnlineHelpReply(text, code, a, b);
    parseConvertProgressReply(text, number, code);
    parseVoiceFileEvent(text, a, b, number);
    parseVideoFileEvent(text, a, b, number, width, height);
    parseUploadVoiceReply(text, a, b, c);
    parseUploadVideoReply(text, a, b, c);
    return 0;
}
