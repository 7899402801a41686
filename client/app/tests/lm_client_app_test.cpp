// The program's parts that run without a display: the named-id table made
// from the layouts, the loop factory, the priority raise and what the
// program links.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "lm_client_app.h"
#include "lm_client_named_ids.h"
#include "soui/soui.h"

namespace {

TEST(ClientNamedIds, AreTheLayoutsNamesSortedWithDistinctIds) {
    ASSERT_GT(kLmClientNamedIdCount, 0);
    std::set<std::u16string> names;
    std::set<int> ids;
    for (int i = 0; i < kLmClientNamedIdCount; ++i) {
        names.insert(kLmClientNamedIds[i].name);
        ids.insert(kLmClientNamedIds[i].id);
        if (i > 0) {
            EXPECT_LT(std::u16string(kLmClientNamedIds[i - 1].name), std::u16string(kLmClientNamedIds[i].name));
        }
    }
    EXPECT_EQ(static_cast<int>(ids.size()), kLmClientNamedIdCount);
    for (const char16_t* name : {u"CefBrowser", u"btn_close", u"btnRefresh", u"btn_stick", u"btnSure"})
        EXPECT_EQ(names.count(name), 1u);
}

TEST(ClientLoop, TheFactoryMakesLoopsThatTakeTheWakeUpAndPassOtherMessages) {
    SOUI::SApplication app(SOUI::BackendKind::Headless);
    SMsgLoopFactory factory;
    SOUI::SMessageLoop* loop = factory.CreateMsgLoop();
    ASSERT_NE(dynamic_cast<SMsgLoopCef*>(loop), nullptr);
    SOUI::MSG wake;
    wake.message = kMsgCefWork;
    EXPECT_TRUE(loop->PreTranslateMessage(&wake));
    SOUI::MSG other;
    other.message = kMsgCefWork + 1;
    EXPECT_FALSE(loop->PreTranslateMessage(&other));
    // Without a browser framework the idle pass has nothing to do.
    EXPECT_FALSE(loop->OnIdle(0));
    factory.DestoryMsgLoop(loop);
}

TEST(ClientPriority, RaisesToTheMostFavourableNiceAllowed) {
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    ASSERT_TRUE(RaiseProcessPriority());
    const int after = getpriority(PRIO_PROCESS, 0);
    EXPECT_LE(after, before);
    // Never a real-time class.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    // Put the test's thread back where it was.
    setpriority(PRIO_PROCESS, 0, before);
}

// FFmpeg (some sixty libraries with its codecs) is not loaded with the
// program: the video probe and the recorders bring it when first used.
TEST(ClientLinks, TheProgramNeedsNoMediaLibraryAtStart) {
    FILE* out = popen("readelf -d '" LMCLIENT_PROGRAM "'", "r");
    ASSERT_NE(out, nullptr);
    std::string needed;
    char line[512];
    int entries = 0;
    while (fgets(line, sizeof line, out) != nullptr) {
        if (std::strstr(line, "(NEEDED)") == nullptr) continue;
        ++entries;
        for (const char* lib : {"libavformat", "libavcodec", "libavutil", "libswscale", "libswresample"})
            if (std::strstr(line, lib) != nullptr) needed += line;
    }
    ASSERT_EQ(pclose(out), 0) << "readelf failed on " LMCLIENT_PROGRAM;
    ASSERT_GT(entries, 0);
    EXPECT_EQ(needed, "");
}

}  // namespace
