// What the browser and the page process send is read by type: a member of
// another type than expected reads as absent, never as an exception that
// ends the program, and the messages after it are still served.
#include "channel.h"
#include "chromium_readers_testing.h"
#include "devtools_client_testing.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace browser_internal;

namespace {

// An unmasked text frame, as the browser sends it (payloads under 64 KiB).
std::string Frame(const std::string& payload) {
    // 0x81 is the WebSocket header byte for a final fragment (0x80) holding text (opcode 1), so
    // each payload is a complete message.
    std::string frame(1, static_cast<char>(0x81));
    // The second byte holds the length itself up to 125. Its top bit, the mask flag, stays clear,
    // so no masking key follows.
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        // The value 126 says that a two-byte length follows, high byte first: a payload of 300
        // bytes gives 126, 1, 44.
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    return frame + payload;
}

// Two connected stream sockets: end 0 goes to the code under test, and the test writes and reads
// at end 1. A descriptor of -1 marks an end this struct does not own, so the destructor closes
// only what was not handed over.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Hands one end over: its new owner closes it.
    int release(int end) {
        const int f = fd[end];
        // Without this the destructor would close the number a second time, by when it might
        // belong to another file.
        fd[end] = -1;
        return f;
    }
    // Writes text to end 1 and ends that direction.
    void send(const std::string& text) {
        // Everything is written before a reader runs, so the text has to fit in the socket's
        // buffer or this call would block.
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd[1], text.data(), text.size()));
        // Only the writing direction ends: the reader sees end of file after the text, while end 1
        // can still receive what is sent back.
        shutdown(fd[1], SHUT_WR);
    }
    // The lines that arrived at end 1 so far.
    std::vector<Json::Value> lines() {
        std::string text;
        char chunk[4096];
        // MSG_DONTWAIT makes recv fail rather than block once the buffer is empty, so this is
        // called after the writer has finished. Reading also consumes: a second call returns only
        // lines sent since the first.
        ssize_t n;
        while ((n = recv(fd[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0) text.append(chunk, static_cast<size_t>(n));
        std::vector<Json::Value> out;
        // Text after the last newline is dropped, and a line that does not parse is skipped, so
        // the size of the result counts parsed lines only.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            Json::Value v;
            if (ParseJson(text.substr(at, nl - at), v)) out.push_back(v);
        }
        return out;
    }
};

TEST(DevToolsClientReaderTest, AnIdOfAnotherTypeIsNoReply) {
    SocketPair link;
    // This event comes first because its handler sends the command: the command must be
    // outstanding before the replies below are read.
    std::string stream = Frame(R"({"method":"Go"})");
    // Several of these could pass for id 1 if converted loosely: the string "1", true, and
    // 4294967297, which is 2^32 + 1 and leaves 1 when cut to 32 bits. JsonCpp throws when 1e300 is
    // asked for as an int.
    for (const char* reply : {R"({"id":"1","result":{"n":1}})", R"({"id":1e300})", R"({"id":4294967297})",
                              R"({"id":[1]})", R"({"id":{"a":1}})", R"({"id":true,"result":{"n":1}})"})
        stream += Frame(reply);
    // The real reply carries n = 2 where the false ones carry n = 1, so the recorded value tells
    // which of them was accepted.
    stream += Frame(R"({"id":1,"result":{"n":2}})");
    link.send(stream);

    DevToolsClient client;
    std::vector<int> replies;
    DevToolsClientTesting::Read(client, link.release(0), [&](const std::string& method, const Json::Value&,
                                                             const std::string&) {
        if (method != "Go") return;
        client.Send("Cmd", Json::Value(), "", [&](const Json::Value& result, bool ok) {
            // A failed command is recorded as -1, so it cannot be mistaken for a missing callback.
            replies.push_back(ok ? result["n"].asInt() : -1);
        });
    });
    // Comparing the whole vector also checks that the callback ran exactly once.
    EXPECT_EQ(std::vector<int>{2}, replies);
}

std::string Paused(const std::string& id, const std::string& path, const std::string& body) {
    Json::Value m(Json::objectValue);
    m["method"] = "Fetch.requestPaused";
    m["sessionId"] = "S1";
    m["params"]["requestId"] = id;
    m["params"]["frameId"] = "T1";
    m["params"]["request"]["url"] = "http://lm-bridge.invalid/" + path;
    // The body goes in as a string, as in a real request, so JSON inside it is parsed separately
    // from the event around it.
    m["params"]["request"]["postData"] = body;
    return JsonLine(m);
}

TEST(ChromiumReadersTest, MembersOfAnotherTypeReadAsAbsent) {
    auto readers = MakeChromiumReadersForTesting();
    // The session and frame given here are the ones Paused() puts in its events, which ties those
    // requests to this page.
    readers->AttachPage(1, "S1", "T1");
    SocketPair page;
    readers->SetPageChannel(page.release(0));

    // Each of these once made the reader thread throw.
    std::string events;
    for (const char* e : {
             R"({"method":"Page.frameNavigated","sessionId":"S1","params":{"frame":"T1"}})",
             R"({"method":"Page.frameNavigated","sessionId":"S1","params":[1]})",
             R"({"method":"Network.responseReceived","params":{"type":"Document","frameId":"T1","response":{"status":"200"}}})",
             R"({"method":"Target.attachedToTarget","params":{"sessionId":["S9"],"targetInfo":"page"}})",
             R"({"method":"Target.detachedFromTarget","params":{"sessionId":{}}})",
             R"({"method":"Runtime.bindingCalled","sessionId":"S1","params":{"name":"__lmCursor","payload":[]}})",
             R"({"method":"Input.dragIntercepted","sessionId":"S1","params":{"data":{"items":[1,{"mimeType":[]}],"files":[{}],"dragOperationsMask":"all"}}})",
             R"({"method":"Page.screencastFrame","sessionId":"S1","params":{"data":{}}})",
             R"({"method":"Browser.downloadWillBegin","params":{"frameId":"T1","guid":"g","url":{},"suggestedFilename":[]}})",
             R"({"method":"Browser.downloadProgress","params":{"guid":"g","state":1,"receivedBytes":"x","totalBytes":1e300}})",
             R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{"requestId":{},"frameId":[],"request":{"url":"http://lm-bridge.invalid/call","postData":"{\"c\":1e300}"}}})",
             R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{"request":{"url":"http://lm-bridge.invalid/ctx","postDataEntries":[{"bytes":7}],"postData":["x"]}}})",
         })
        events += Frame(e);
    // The valid request is last in the same stream, so it is served only if reading went on past
    // every event above.
    events += Frame(Paused("r1", "ctx", R"({"u":"http://127.0.0.1/"})"));
    SocketPair devtools;
    devtools.send(events);
    readers->ReadDevTools(devtools.release(0));

    // The valid request went on to the page process.
    const std::vector<Json::Value> asked = page.lines();
    // The check must stop the test here, since back() on an empty vector is undefined. The last
    // line is taken because the valid request was the last one sent.
    ASSERT_FALSE(asked.empty());
    const Json::Value& ctx = asked.back();
    EXPECT_EQ("ctx", ctx["t"].asString());
    EXPECT_EQ("T1", ctx["f"].asString());
    EXPECT_EQ("http://127.0.0.1/", ctx["u"].asString());
    // The number is taken from the request rather than assumed, because the answers below must
    // repeat it to be matched. The first two spoil the type of one member each, and only the last
    // has both "t" and "q" in the expected types.
    const int q = ctx["q"].asInt();

    // Answers whose members have other types answer nothing; the right one does.
    for (const std::string& line :
         {std::string(R"({"t":["ctx"],"q":)") + std::to_string(q) + "}",
          std::string(R"({"t":"ctx","q":")") + std::to_string(q) + R"(","c":5})",
          std::string(R"({"t":"msg","b":"1","n":{},"a":"x"})"), std::string(R"({"t":"msg","b":1,"n":[],"a":[{}]})"),
          std::string(R"({"t":"ctx","q":1e300,"c":5})"),
          std::string(R"({"t":"ctx","q":)") + std::to_string(q) + R"(,"c":5,"fns":["f"]})"})
        readers->PageLine(line);

    // The context now belongs to the page: its call reaches the page process.
    SocketPair devtools2;
    // The 5 is the value from the accepted answer, and "f" is the name it listed. The same readers
    // object gets a second stream, so what it learned from PageLine has to outlast the first.
    devtools2.send(Frame(Paused("r2", "call", R"({"c":5,"fn":"f","a":[]})")));
    readers->ReadDevTools(devtools2.release(0));
    const std::vector<Json::Value> calls = page.lines();
    // The earlier lines() call emptied the socket, so exactly one new line means this call was
    // forwarded once.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("call", calls[0]["t"].asString());
    EXPECT_EQ(5, calls[0]["c"].asInt());
    EXPECT_EQ("f", calls[0]["fn"].asString());
}

// Five lines go in and three answers come out. The first ctx is still answered because its "q" and
// "b" are numbers, and the call without a usable "fn" gets a ret. The msg and the line whose "t"
// is an array get nothing.
TEST(PageProcessLoopTest, MembersOfAnotherTypeReadAsAbsent) {
    SocketPair link;
    link.send(std::string(R"({"t":"ctx","q":1,"b":1,"p":"yes","f":{},"m":[],"u":1})") + "\n" +
              R"({"t":"call","q":2,"c":1,"fn":[],"a":{"k":"str"}})" + "\n" +
              R"({"t":"msg","b":1,"n":{},"a":"x"})" + "\n" + R"({"t":["ctx"],"q":9})" + "\n" +
              R"({"t":"ctx","q":3,"b":1,"p":false,"f":"T1","m":true,"u":"http://127.0.0.1/"})" + "\n");
    // The input has already ended, so the loop runs on this thread and returns, leaving its
    // answers buffered at end 1.
    EXPECT_EQ(0, RunPageProcess(nullptr, link.release(0)));

    const std::vector<Json::Value> replies = link.lines();
    ASSERT_EQ(3u, replies.size());
    EXPECT_EQ("ctx", replies[0]["t"].asString());
    EXPECT_EQ(1, replies[0]["q"].asInt());
    EXPECT_EQ("ret", replies[1]["t"].asString());
    EXPECT_FALSE(replies[1]["h"].asBool());
    EXPECT_EQ("ctx", replies[2]["t"].asString());
    EXPECT_EQ(3, replies[2]["q"].asInt());
    // Two ctx requests for the same "b" must still get different "c" values.
    EXPECT_NE(replies[0]["c"].asInt(), replies[2]["c"].asInt());
}

}  // namespace
