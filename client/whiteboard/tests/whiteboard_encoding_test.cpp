// The send side: every command becomes the actions the peer expects, as
// tables of actions handed to the sender.
#include "connect_manager.h"
#include "data_manager_fixture.h"
#include "text_helpers.h"
#include "file_testing.h"
#include "websocket_log_testing.h"

namespace {

using namespace wbtest;

class EncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<testsupport::TempDir>();
    // The path is set before the log is reopened and before the connection and the manager are
    // built, so what they write goes to this test's own folder.
    FileTesting::setCurPath(folder_->path() + "/");
    WebSocketLogTesting::reopen();
    connect_ = std::make_unique<ConnectManager>("https://127.0.0.1:1");
    manager_ = NewManager();
  }
  void TearDown() override {
    manager_.reset();
    connect_.reset();
  }
  // Needs no windows, and the sender is replaced, so nothing goes to the connection. Each action
  // is kept twice, as text in sent_ and as itself in actions_. A new manager numbers from 0 again,
  // but both lists are shared between managers.
  std::unique_ptr<WhiteBoardDataManager> NewManager() {
    auto m = std::make_unique<WhiteBoardDataManager>(nullptr, connect_.get(), nullptr);
    m->SetActionSender([this](const WhiteBoardDataAction& a) {
      sent_.push_back(Describe(a));
      actions_.push_back(a);
      return true;
    });
    return m;
  }
  void Send(std::shared_ptr<CWhiteBoardCommand> c) { manager_->OnSendCommand(std::move(c)); }
  std::vector<std::string> Take() {
    auto out = std::move(sent_);
    // A vector that was moved from is valid but its content is not specified, so it is cleared
    // before the next use. Both lists are emptied together to stay in step.
    sent_.clear();
    actions_.clear();
    return out;
  }

  std::unique_ptr<testsupport::TempDir> folder_;
  std::unique_ptr<ConnectManager> connect_;
  std::unique_ptr<WhiteBoardDataManager> manager_;
  std::vector<std::string> sent_;
  std::vector<WhiteBoardDataAction> actions_;
};

// The default width of 2.9 shows that the fraction is cut off and not rounded: it goes out as 2.
std::shared_ptr<CWhiteBoardCommand> Frame(int kind, int flag, float x1, float y1, float x2, float y2,
                                          float width = 2.9f, std::uint32_t color = 0xFFFF0000) {
  auto shape = std::make_shared<CWhiteBoardShapeFrame>(width, kind, color, x1, y1, x2, y2);
  return std::make_shared<CWhiteBoardShapeCommand>(flag, shape, "", 0, 0);
}
std::shared_ptr<CWhiteBoardCommand> Block(int flag, float x1, float y1, float x2, float y2) {
  auto shape = std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, 0x80123456, gfx::PointF(x1, y1),
                                                       gfx::PointF(x2, y2));
  return std::make_shared<CWhiteBoardShapeCommand>(flag, shape, "", 0, 0);
}
std::shared_ptr<CWhiteBoardCommand> Pic(int sub, const std::string& name, const std::string& addr, int count,
                                        int page, bool force, double ratio, double scroll = 0) {
  auto c = std::make_shared<CWhiteBoardPicCommand>(sub, name, addr, 0, count, page, scroll, ratio);
  // The flag makes the load go out again even if the document is already the current one.
  c->m_bFlag = force;
  return c;
}

// A start command holds two points and gives two actions, the named one at the first point and a
// nameless one at the second. Middles and ends send their second point only. With the unknown
// stage 7 sending nothing, five commands give five actions.
TEST_F(EncodingTest, EveryKindStartsWithItsNamedActionThenPoints) {
  const struct {
    int kind;
    std::string start;
  } rows[] = {
      {kShapePen, "brush 10,20 #0 (2,\"#ff0000\")"},
      {kShapeLine, "line 10,20 #0 (2,\"#ff0000\",0)"},
      {kShapeEllipse, "ellipse 10,20 #0 (2,0,\"#ff0000\",0)"},
      {kShapeFilledEllipse, "ellipse 10,20 #0 (2,1,\"#ff0000\",0)"},
      {kShapeRectangle, "rectangle 10,20 #0 (2,0,\"#ff0000\",0)"},
      {kShapeFilledRectangle, "rectangle 10,20 #0 (2,1,\"#ff0000\",0)"},
      {kShapeEraser, "eraser 10,20 #0 (2)"},
      {kShapeEraseBlock, "eraserrectangle 10,20 #0 (10)"},
  };
  for (const auto& row : rows) {
    // A fresh manager for each kind lets all rows expect id 0.
    manager_ = NewManager();
    auto cmd = [&](int flag, float x2, float y2) {
      // The erasing block is a class of its own with no width; its action carries 10 whatever the
      // shape holds.
      return row.kind == kShapeEraseBlock ? Block(flag, 10, 20, x2, y2) : Frame(row.kind, flag, 10, 20, x2, y2);
    };
    Send(cmd(CMD_FLAG_START, 30, 40));
    Send(cmd(CMD_FLAG_MIDDLE, 50, 60));
    Send(cmd(CMD_FLAG_MIDDLE, 51, 61));
    Send(cmd(CMD_FLAG_END, 70, 80));
    Send(cmd(7, 90, 90));  // no such stage
    EXPECT_EQ(Take(), (std::vector<std::string>{row.start, "- 30,40 #0", "- 50,60 #0", "- 51,61 #0",
                                                "- 70,80 #0 end"}))
        << "kind " << row.kind;
  }
}

TEST_F(EncodingTest, IdsFollowTheHighestSeenOnEitherSide) {
  Send(Frame(kShapePen, CMD_FLAG_START, 1, 1, 1, 1));
  Send(Frame(kShapeLine, CMD_FLAG_START, 2, 2, 2, 2));
  // Middles and ends keep their kind's id while other kinds start.
  Send(Frame(kShapePen, CMD_FLAG_END, 3, 3, 3, 3));
  manager_->onWhiteBoardDataRec(Act(5, 5, 41, "", true));  // no pool: only the id counts
  Send(Frame(kShapeRectangle, CMD_FLAG_START, 4, 4, 4, 4));
  Send(Frame(kShapeLine, CMD_FLAG_END, 6, 6, 6, 6));
  auto text = std::make_shared<CWhiteBoardShapeFrame>(14.0f, kShapeText, 0xFF000000, 7, 8, u"a");
  Send(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, text, "", 0, 0));
  std::vector<int> ids;
  for (const auto& a : actions_) ids.push_back(a.getActionId());
  EXPECT_EQ(ids, (std::vector<int>{0, 0, 1, 1, 0, 42, 42, 1, 43}));
  EXPECT_EQ(manager_->MaxId(), 43);
}

TEST_F(EncodingTest, ColoursAreHashAndSixLowercaseDigits) {
  const struct {
    std::uint32_t argb;
    const char* text;
  } rows[] = {{0xFFFF0000, "#ff0000"}, {0x80123456, "#123456"}, {0x00000000, "#000000"}, {0xFFABCDEF, "#abcdef"}};
  for (const auto& row : rows) {
    // Room for the hash, six digits and the closing zero. The alpha byte is left out: 0x80123456
    // gives "#123456".
    char out[8];
    FormatColor(row.argb, out);
    EXPECT_STREQ(out, row.text);
  }
}

TEST_F(EncodingTest, TextGoesOutRawAndTheWriterEscapesIt) {
  const std::u16string text = u"a\tb\nc\"d\\e\r中文";
  auto shape = std::make_shared<CWhiteBoardShapeFrame>(18.7f, kShapeText, 0xFF00FF00, 12.5f, 30, text);
  // Although sent with the start flag, text goes out as one action with the end mark. The size is
  // cut from 18.7 to 18.
  Send(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_START, shape, "", 0, 0));
  ASSERT_EQ(actions_.size(), 1u);
  const WhiteBoardDataAction& a = actions_[0];
  EXPECT_EQ(Describe(a), "texttool 12.5,30 #0 end (18,\"#00ff00\") '" + WideToAnsi(text) + "'");
  const std::string json = a.toJsonString();
  // The control characters, the quote and the backslash are escaped here, while the Chinese
  // characters stay as UTF-8 bytes. The closing brackets in the pattern show that the text is the
  // last item of the action.
  EXPECT_NE(json.find("\"a\\tb\\nc\\\"d\\\\e\\r\xE4\xB8\xAD\xE6\x96\x87\"]]"), std::string::npos) << json;
}

TEST_F(EncodingTest, SlidesLoadOnlyWhenTheDocumentChangesOrIsForced) {
  std::vector<int> addrs = {101, 102, 103};
  connect_->addSlideLocalCache("docA", "t", "a.pdf", true, &addrs);
  // The rows run in order on one manager, and each starts from the document the row before left
  // current; moving a row changes what the next one sends. Page 2 goes out as 103, its address in
  // the cache.
  const struct {
    std::shared_ptr<CWhiteBoardCommand> command;
    std::vector<std::string> sent;
    const char* currentAfter;
  } rows[] = {
      {Pic(3, "docA", "https://s/a", 3, 2, false, 1.5),
       {"!load-slides 0,0 #-1 end (\"docA\",3,d1.5,\"https://s/a\")", "!switch-slide 0,0 #-1 end (103)"}, "docA"},
      // Already current: only the switch; a page the cache lacks goes as its index.
      {Pic(3, "docA", "https://s/a", 3, 5, false, 1.5), {"!switch-slide 0,0 #-1 end (5)"}, "docA"},
      // Forced (a page appended to the blank board) and without address.
      {Pic(1, "draftboard", "", 2, 1, false, 1.7), {"!load-slides 0,0 #-1 end (\"draftboard\",2,d1.7)",
                                                     "!switch-slide 0,0 #-1 end (1)"}, "draftboard"},
      {Pic(1, "draftboard", "", 3, 2, true, 1.7), {"!load-slides 0,0 #-1 end (\"draftboard\",3,d1.7)",
                                                    "!switch-slide 0,0 #-1 end (2)"}, "draftboard"},
      // "none" stops after its load, and sends nothing when already current.
      {Pic(2, "none", "", 0, 0, false, 1.0), {"!load-slides 0,0 #-1 end (\"none\",0,d1)"}, "none"},
      {Pic(2, "none", "", 0, 0, false, 1.0), {}, "none"},
      {Pic(4, "none", "", 0, 0, false, 1.0, -120.5), {"!scroll-slide 0,0 #-1 end (d-120.5)"}, "none"},
      {Pic(5, "docB", "", 0, 0, true, 1.0), {}, "none"},  // no such sub-kind
  };
  int row = 0;
  for (const auto& r : rows) {
    Send(r.command);
    EXPECT_EQ(Take(), r.sent) << "row " << row;
    EXPECT_EQ(manager_->CurrentDocName(), r.currentAfter) << "row " << row;
    ++row;
  }
  EXPECT_EQ(manager_->MaxId(), -1) << "courseware actions take no id";
  // Left by the last switch sent, page 2 of the blank board; the rows for "none" and the unknown
  // sub-kind do not alter it.
  EXPECT_EQ(manager_->CurrentPageIndex(), 2);
}

TEST_F(EncodingTest, NullForeignAndUnknownCommandsSendNothing) {
  // Claims the shape type without being a shape command, so the type number alone must not decide
  // the cast.
  class Foreign : public CWhiteBoardCommand {
   public:
    Foreign() : CWhiteBoardCommand(kCommandShape) {}
    int GetType() override { return m_nType; }
  };
  auto noShape = std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_START, nullptr, "", 0, 0);
  // A kind-1 shape that is not a frame, and a frame claiming kind 8.
  auto blockAsPen = std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, 0, gfx::PointF(), gfx::PointF());
  // Changed after construction so that the kind and the class disagree.
  blockAsPen->m_nType = kShapePen;
  auto frameAsBlock = std::make_shared<CWhiteBoardShapeFrame>(1.0f, kShapeEraseBlock, 0, 0, 0, 0, 0);
  for (const auto& c : std::vector<std::shared_ptr<CWhiteBoardCommand>>{
           nullptr, std::make_shared<Foreign>(), noShape, Frame(12, CMD_FLAG_START, 0, 0, 0, 0),
           std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_START, blockAsPen, "", 0, 0),
           std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_START, frameAsBlock, "", 0, 0),
           std::make_shared<CWhiteBoardSlideCmd>(3, "d", "", 1, 1, 1.0)})
    Send(c);
  EXPECT_TRUE(Take().empty());
  // A refused start must not use up an id, or the next real action would skip a number.
  EXPECT_EQ(manager_->MaxId(), -1);
}

TEST_F(EncodingTest, TheSendQueueFeedsTheSinkInOrder) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  // Unlike OnSendCommand in the other tests, the queue calls this on a thread of its own, so the
  // list is guarded by the mutex. The locals are captured by reference and must outlast the three
  // actions awaited below.
  manager_->SetActionSender([&](const WhiteBoardDataAction& a) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(Describe(a));
    cv.notify_all();
    return true;
  });
  auto queue = manager_->GetNetMsgSend();
  queue->PushCommand(Frame(kShapeLine, CMD_FLAG_START, 1, 2, 3, 4, 1.0f, 0xFF000000));
  queue->PushCommand(Frame(kShapeLine, CMD_FLAG_END, 1, 2, 5, 6, 1.0f, 0xFF000000));
  std::unique_lock<std::mutex> lock(m);
  // Two commands give three actions, two for the start and one for the end. The condition is
  // tested before waiting, so actions that arrived earlier are not missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"line 1,2 #0 (1,\"#000000\",0)", "- 3,4 #0", "- 5,6 #0 end"}));
}

}  // namespace
