// A document selection puts the first selected set on both whiteboards: the
// two slide actions go out on the lesson's socket and reach the local listener.
#include <gtest/gtest.h>

#include "signalling_fixture.h"

namespace {

using signalling::eventually;

class DocumentSelectionSignallingTest : public signalling::SignallingTest {};

TEST_F(DocumentSelectionSignallingTest, SelectionSendsTheLoadAndSwitchActions) {
    const std::string sid = connect();
    ASSERT_FALSE(sid.empty());
    // The stand-in's library belongs to its demo teacher.
    manager().setLoadInfo("13800000001", "teacher-psw");
    // The 3 and 0.75 of the load frame below come from this stored file, so it has to be in place
    // before the selection runs. The switch action carries the same 3.
    standin_.putStorageFile("slides/hash-fractions/slides.json", "{\"ratio\":0.75,\"number\":3}");

    int ids[] = {11, 12};
    const char* names[] = {"Fractions.pptx", "Decimals.pdf"};
    // A value the callback is not expected to deliver, so the later check for 0 also proves that
    // the callback ran.
    int code = -99;
    std::mutex mutex;
    manager().selectDocments(ids, names, 2, [&](const SelectDocResultNode& node) {
        std::lock_guard<std::mutex> lock(mutex);
        code = node.getCode();
    });

    const std::vector<std::string> expected = {
        "42[\"whiteboard data\",[0,0,-1,\"!load-slides\",[\"hash-fractions\",3,0.75,"
        "\"Fractions.pptx\"],true]]",
        "42[\"whiteboard data\",[0,0,-1,\"!switch-slide\",[3],true]]",
    };
    std::vector<std::string> sent;
    ASSERT_TRUE(eventually([&] {
        // The frames of the session are read in full at every poll, so the collection starts over;
        // without this a second poll would add the same frames again.
        sent.clear();
        for (const std::string& frame : frames(sid))
            if (frame.find("whiteboard data") != std::string::npos) sent.push_back(frame);
        return sent.size() >= expected.size();
    })) << "slide actions seen: " << sent.size();
    // Comparing the whole list also rules out anything sent for Decimals.pdf and fixes the order,
    // load before switch.
    EXPECT_EQ(expected, sent);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(0, code);
    }

    // The local board gets the same two actions.
    ASSERT_TRUE(listener_.waitCount(8, 2));
    std::vector<std::string> local;
    for (const auto& call : listener_.calls())
        if (call.slot == 8) local.push_back(call.text);
    EXPECT_EQ((std::vector<std::string>{"!load-slides|0,0|-1|end|'hash-fractions'|3|0.75|"
                                        "'Fractions.pptx'",
                                        "!switch-slide|0,0|-1|end|3"}),
              local);

    // A refused selection sends nothing.
    Json::Value refused;
    refused["path"] = "/api/presentation/selectDoc";
    refused["json"]["code"] = 401;
    ASSERT_TRUE(standin_.script(refused));
    const auto queue = useOwnPoolQueue();
    bool answered = false;
    manager().selectDocments(ids, names, 2, [&](const SelectDocResultNode&) {
        std::lock_guard<std::mutex> lock(mutex);
        answered = true;
    });
    // A refused selection gives no frame to wait for, so the counts below mean something only once
    // the queued work is done.
    ASSERT_TRUE(drain(*queue)) << "the selection did not finish";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(answered);
    }
    size_t after = 0;
    for (const std::string& frame : sentSoFar(sid, manager().webSocketConnect()))
        after += frame.find("whiteboard data") != std::string::npos ? 1 : 0;
    // Still the two frames of the first selection: a single action sent after the 401 reply would
    // make it 3.
    EXPECT_EQ(expected.size(), after);
    EXPECT_EQ(2, listener_.count(8));
}

}  // namespace
