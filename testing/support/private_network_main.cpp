// main() of a test program whose tests make real connections: the whole
// program runs in a network namespace of its own (private_network.h). Where
// none can be made every test skips, saying why, rather than use this
// machine's network. When the tests end, nothing may have left the
// namespace's link.
#include <gtest/gtest.h>

#include <cstring>

#include "private_network.h"

namespace {

class PrivateNetworkEnvironment : public testing::Environment {
    void SetUp() override {
        const std::string& failure = testsupport::EnterPrivateNetwork();
        if (!failure.empty()) GTEST_SKIP() << failure;
        before_ = testsupport::PacketsSentOffMachine();
    }
    void TearDown() override {
        if (!testsupport::EnterPrivateNetwork().empty()) return;
        EXPECT_EQ(testsupport::PacketsSentOffMachine(), before_) << "packets left for off this machine";
    }
    int64_t before_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    // Before gtest or anything else can start a thread.
    if (!listing) testsupport::EnterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment);
    return RUN_ALL_TESTS();
}
