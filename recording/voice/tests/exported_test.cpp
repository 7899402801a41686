// libSonrex.so exports its four functions and nothing else.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "media_check.h"
#include "test_support.h"

namespace {

TEST(SonrexExports, OnlyTheFourFunctions) {
    std::string out;
    ASSERT_TRUE(mediacheck::Run("nm -D --defined-only '" + testsupport::programFolder() + "libSonrex.so'", &out));
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string address, type, name;
    while (lines >> address >> type >> name) names.insert(name);
    EXPECT_EQ((std::set<std::string>{"IsSupportRecord", "OpenSoundVolume", "StartRecord", "StopRecord"}), names)
        << out;
}

}  // namespace
