// The volume control on the audio double: levels, unmuting, the boost found
// in the capture device's topology.
#include <gtest/gtest.h>

#include "sonrex.h"
#include "voice_check.h"

namespace {

using audio::Flow;
using audio::FakePart;
using audio::PartType;
using voicecheck::VoiceTest;

// Device connector -> card connector -> "Capture" -> the named control (with
// the given range) -> "Front".
audio::FakeTopology CardTopology(const std::string& boostName, float minDb, float maxDb, float stepDb,
                                 int firstFlow = audio::kDataFlowOut) {
    audio::FakeTopology t;
    t.parts.clear();
    auto connector = [](const char* name, int flow, int to) {
        FakePart part;
        part.type = PartType::kConnector;
        part.name = name;
        part.dataFlow = flow;
        part.connected = true;
        part.connectorType = audio::ConnectorType::kPhysicalInternal;
        part.connectedTo = to;
        return part;
    };
    FakePart device = connector("capture", firstFlow, 1);
    FakePart card = connector("card", audio::kDataFlowIn, 0);
    card.outgoing = {2};
    FakePart capture;
    capture.name = "Capture";
    capture.outgoing = {3};
    FakePart boost;
    boost.name = boostName;
    boost.outgoing = {4};
    boost.hasLevel = true;
    boost.minDb = minDb;
    boost.maxDb = maxDb;
    boost.stepDb = stepDb;
    FakePart front;
    front.name = "Front";
    t.parts = {device, card, capture, boost, front};
    t.connectors = {0};
    return t;
}

TEST_F(VoiceTest, PercentIsClampedOnBothDevices) {
    struct Case {
        int percent;
        float level;
    } cases[] = {{150, 1.0f}, {-5, 0.0f}, {100, 1.0f}, {0, 0.0f}, {37, 0.37f}};
    Install();
    for (const Case& c : cases) {
        EXPECT_TRUE(OpenSoundVolume(c.percent)) << c.percent;
        for (Flow flow : {Flow::kCapture, Flow::kRender}) {
            EXPECT_FLOAT_EQ(c.level, fake_->volume(flow)) << c.percent;
        }
    }
    EXPECT_FALSE(LogHas("OpenSound failed"));
}

TEST_F(VoiceTest, BoostIsRaisedToOneStepBelowItsMaximum) {
    struct Case {
        const char* name;
        float minDb, maxDb, stepDb;
        bool result;
        std::vector<float> set;
    } cases[] = {
        {"Mic Boost", 0, 30, 10, true, {20}},
        {"Microphone Boost", -12, 36, 12, true, {24}},
        {"麦克风加强", 0, 20, 10, true, {10}},
        {"Mic Boost", 10, 10, 0, true, {10}},  // an empty range: its maximum
        {"Mic Boost Volume", 0, 30, 10, false, {}},  // no such name on the way: the walk ends at "Front"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = std::make_unique<audio::FakeAudio>();
        fake_->device(Flow::kCapture).topology = CardTopology(c.name, c.minDb, c.maxDb, c.stepDb);
        Install();
        EXPECT_EQ(c.result, OpenSoundVolume(60));
        EXPECT_EQ(c.set, fake_->levelsSet(Flow::kCapture, 3));
        EXPECT_FLOAT_EQ(0.6f, fake_->volume(Flow::kCapture));
        EXPECT_FLOAT_EQ(0.6f, fake_->volume(Flow::kRender));
    }
}

// A muted microphone is unmuted and both volumes are set even when the walk
// fails at a first connector of the wrong data flow.
TEST_F(VoiceTest, WrongFirstConnectorFailsWithTheVolumesStillSet) {
    fake_->device(Flow::kCapture).topology = CardTopology("Mic Boost", 0, 30, 10, audio::kDataFlowIn);
    fake_->device(Flow::kCapture).muted = true;
    fake_->device(Flow::kRender).muted = true;
    Install();
    EXPECT_FALSE(OpenSoundVolume(150));
    EXPECT_FALSE(fake_->muted(Flow::kCapture));
    EXPECT_FALSE(fake_->muted(Flow::kRender));
    EXPECT_FLOAT_EQ(1.0f, fake_->volume(Flow::kCapture));
    EXPECT_FLOAT_EQ(1.0f, fake_->volume(Flow::kRender));
    EXPECT_TRUE(fake_->levelsSet(Flow::kCapture, 3).empty());
    EXPECT_TRUE(LogHas("---OpenSound failed"));
    EXPECT_FALSE(LogHas("Open OpenSound failed")) << "the second path succeeded";
}

// Each failing step gives false and its log lines; the other steps still run.
TEST_F(VoiceTest, FailingVolumeStepsGiveFalse) {
    using audio::Step;
    struct Case {
        Step step;
        Flow flow;
        bool secondPathFails;  // "Open OpenSound failed" as well
    } cases[] = {
        {Step::kActivateTopology, Flow::kCapture, false},
        {Step::kActivateVolume, Flow::kRender, true},
        {Step::kGetMute, Flow::kCapture, true},
        {Step::kGetVolume, Flow::kRender, true},
        {Step::kSetVolume, Flow::kCapture, true},
        {Step::kDefaultEndpoint, Flow::kCapture, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        fake_ = std::make_unique<audio::FakeAudio>();
        fake_->device(Flow::kCapture).muted = true;
        fake_->Fail(c.step, -77, c.flow);
        Install();
        ::unlink((dir_.path() + "/TaviraData/Record.log").c_str());
        EXPECT_FALSE(OpenSoundVolume(80));
        EXPECT_EQ(c.secondPathFails, LogHas("Open OpenSound failed"));
        EXPECT_TRUE(LogHas("---OpenSound failed"));
        const Flow other = c.flow == Flow::kCapture ? Flow::kRender : Flow::kCapture;
        EXPECT_FLOAT_EQ(0.8f, fake_->volume(other)) << "the other device is still set";
        if (c.step != Step::kGetMute && c.step != Step::kDefaultEndpoint) {
            EXPECT_FALSE(fake_->muted(Flow::kCapture));
        }
    }
}

// A topology that leads round in a circle ends the walk.
TEST_F(VoiceTest, CircularTopologyEndsTheWalk) {
    audio::FakeTopology t = CardTopology("Capture", 0, 0, 0);
    t.parts[4].outgoing = {2};
    fake_->device(Flow::kCapture).topology = t;
    Install();
    EXPECT_FALSE(OpenSoundVolume(50));
    EXPECT_FLOAT_EQ(0.5f, fake_->volume(Flow::kCapture));
}

}  // namespace
