// The program's parts that run without a display: the named-id table made
// from the layouts, the loop factory and the priority raise.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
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

}  // namespace
