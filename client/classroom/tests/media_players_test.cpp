// The audio and video players over the fake browser engine: the scripts that
// drive their pages, and the page events sent to the other side through the
// stand-in's signalling channel, only from the controlling side.
#include "media_players.h"

#include <atomic>

#include "dialog_fixture.h"
#include "login_config.h"
#include "login_config_testing.h"

using namespace SOUI;
using browserfake::FakeValue;

namespace {

// Notes when the lesson's socket has opened.
struct OpenListener : WebSocketConnect::WebSockectListener {
  // Atomic so that the count can be raised on another thread while the test polls it.
  std::atomic<int> opened{0};
  void onConnected() override { ++opened; }
};

// Holds both players as real windows next to their fake pages. PageSays plays the page's part
// towards the native side, Calls shows the scripts that went the other way, and PlayerFrames shows
// what reached the server.
class media_players : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // Put in place before the reset and before the players exist, so that they do not run on
    // settings kept from an earlier test.
    testsupport::writeFile(programFolder + "/config.json", "{\"url\":\"\"}");
    LoginConfigTesting::reset();
    ASSERT_NE(audio.Create(nullptr), nullptr) << GetLastUiError();
    // The dialogs are created modeless here, so the test sends the initialising message itself.
    // The web views are checked for only after the pump below.
    audio.SendMessage(WM_INITDIALOG);
    audio.m_pConnect = manager.get();
    ASSERT_NE(video.Create(nullptr), nullptr) << GetLastUiError();
    video.SendMessage(WM_INITDIALOG);
    video.m_pConnect = manager.get();
    Pump();
    ASSERT_NE(audio.m_pWebView, nullptr);
    ASSERT_NE(video.m_pWebView, nullptr);
    audioPage = engine->page(audio.m_pWebView->GetHandler()->GetBrowser()->GetIdentifier());
    videoPage = engine->page(video.m_pWebView->GetHandler()->GetBrowser()->GetIdentifier());
    ASSERT_TRUE(audioPage && videoPage);
  }
  void TearDown() override {
    // Ends the client while both windows still exist, so that what it posted can be handled. The
    // base TearDown drains again, which finds the manager already gone.
    Drain();
    // TearDown also runs when SetUp stopped at a failed ASSERT, so a window may not have been
    // created.
    if (audio.IsWindow()) audio.DestroyWindow();
    if (video.IsWindow()) video.DestroyWindow();
    DialogTest::TearDown();
  }
  // The scripts a page's browser was given since the last ClearCalls.
  std::vector<std::string> Calls(SCefWebView* view) {
    std::vector<std::string> out;
    // A log entry reads like "7 js play(); @" plus a tail, and "play();" is what is kept. The lead
    // includes the space after the id, so browser 7 does not pick up entries of browser 71. The
    // last " @" is the one searched for, since a script may contain that text itself.
    const std::string lead = std::to_string(view->GetHandler()->GetBrowser()->GetIdentifier()) + " js ";
    for (const std::string& c : engine->calls())
      if (c.compare(0, lead.size(), lead) == 0) out.push_back(c.substr(lead.size(), c.rfind(" @") - lead.size()));
    return out;
  }
  // Opens the lesson's socket; its engine.io session id.
  std::string Connect() {
    // Matches the account and lesson the fixture gave the manager. The function returns a string,
    // so it cannot use ASSERT; the caller checks that the id is not empty.
    const std::string user =
        "{\"_userData\":{\"name\":\"Zhang\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
        "\"password\":\"teacher-psw\"}}";
    const std::string lesson =
        std::string("{\"uid\":\"") + dialogtest::kLessonUid + "\",\"type\":\"regular\",\"duration\":45,\"id\":501}";
    EXPECT_EQ(manager->setConnectInfo(user.c_str(), lesson.c_str()), 0);
    // Set before the connection starts, or the opening could pass unnoticed and the wait would
    // time out.
    manager->setWebSockectListener(&listener);
    manager->startConnect(false);
    EXPECT_TRUE(PumpUntil([&] { return listener.opened > 0; })) << "the socket did not open";
    return manager->getSocktId();
  }
  // The player frames the server got from sid before a marker sent now.
  std::vector<std::string> PlayerFrames(const std::string& sid) {
    // A fresh number for each call, so an earlier marker cannot end a later wait. Frames on one
    // socket keep their order, so once the marker has arrived, whatever the players sent before it
    // has arrived too. That makes an empty result proof that nothing was sent.
    const std::string marker = "42[\"marker\"," + std::to_string(++markers) + "]";
    EXPECT_TRUE(manager->sendMessage(marker.c_str()));
    std::vector<std::string> out;
    EXPECT_TRUE(PumpUntil([&] {
      // Each poll reads the frame list from its beginning, so leftovers of the previous poll would
      // appear twice.
      out.clear();
      Json::Value reply;
      Json::CharReaderBuilder builder;
      std::string errors;
      const std::string text = standin.control("GET", "socket/frames?sid=" + sid + "&dir=in");
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      // An unreadable reply counts as not there yet and is asked for again until the limit.
      if (!reader->parse(text.data(), text.data() + text.size(), &reply, &errors)) return false;
      for (const Json::Value& f : reply["frames"]) {
        const std::string frame = f["frame"].asString();
        if (frame == marker) return true;
        // Keeps the players' events and drops other traffic on the socket.
        if (frame.find("receive") != std::string::npos) out.push_back(frame);
      }
      return false;
    })) << "the marker never arrived";
    return out;
  }
  // Arguments go over as strings, positions included; turning them into numbers is left to the
  // native side.
  void PageSays(browserfake::FakePage* page, const std::vector<std::string>& args) {
    std::vector<FakeValue> values;
    for (const std::string& a : args) values.push_back(FakeValue::Str(a));
    page->Call("NativeLogin", values);
    Pump();
  }

  CAudioDlg audio;
  CVideo video;
  browserfake::FakePage* audioPage = nullptr;
  browserfake::FakePage* videoPage = nullptr;
  OpenListener listener;
  int markers = 0;
};

TEST_F(media_players, EachPlayerLoadsItsPageAndOnlyTheAudioOneIsPlaced) {
  CRect rc;
  audio.GetWindowRect(&rc);
  // That is 350 wide and 60 high at (200, 200). For the video only the width is checked.
  EXPECT_EQ(rc, CRect(200, 200, 550, 260));
  EXPECT_TRUE(audio.IsTopmost());
  EXPECT_FALSE(video.IsTopmost());
  video.GetWindowRect(&rc);
  EXPECT_EQ(rc.Width(), 1280);
  EXPECT_EQ(audioPage->url(), "file://" + programFolder + "/html/audio.html");
  EXPECT_EQ(videoPage->url(), "file://" + programFolder + "/html/video.html");
}

// The file name ends up inside a quoted string in a script, so it must not be able to close that
// string, and inside a URL, so it must not start a query or fragment. A quote becomes %22, #
// becomes %23 and ? becomes %3F; 歌 becomes its three UTF-8 bytes, %E6%AD%8C. Backslashes turn into
// slashes, which stay unencoded.
TEST_F(media_players, ReloadPutsTheAddressIntoTheScriptEncodedWithForwardSlashes) {
  const std::string base = standin.baseUrl() + "/storage/lessons/demo-lesson-1/";
  struct Case {
    std::string file;
    std::string literal;
  } cases[] = {
      {"song.mp3", "\"" + base + "song.mp3\""},
      {"a\\b\\歌.mp3", "\"" + base + "a/b/%E6%AD%8C.mp3\""},
      {"x\";alert(1);\".mp3", "\"" + base + "x%22%3Balert%281%29%3B%22.mp3\""},
      {"a b#1?.mp3", "\"" + base + "a%20b%231%3F.mp3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    engine->ClearCalls();
    audio.ReloadAudio(c.file);
    video.ReloadVideo(c.file);
    // The name is kept as given, not in its encoded form; the play, pause, seek and close events
    // sent to the other side carry this field.
    EXPECT_EQ(audio.m_fileName, c.file);
    EXPECT_EQ(video.m_fileName, c.file);
    EXPECT_EQ(Calls(audio.m_pWebView), (std::vector<std::string>{
        "var source=document.getElementsByTagName('source');source[0].src=" + c.literal + ";audio_item.load();"}));
    EXPECT_EQ(Calls(video.m_pWebView), (std::vector<std::string>{
        "var source=document.getElementsByTagName('source');source[0].src=" + c.literal + ";video_item.load();"}));
  }
}

// Codes 1 and 2 play and pause in both players, but 3 and 4 are swapped: 3 closes the audio and
// seeks the video, 4 seeks the audio and closes the video. Bringing them into line would change
// what a received code does.
TEST_F(media_players, TheTwoPlayersReadTheOperationCodesDifferently) {
  // Closing points the source at a single space and reloads, so the page lets go of the media
  // before the window hides.
  const std::string audioSource = "var source=document.getElementsByTagName('source');source[0].src=\" \";audio_item.load();";
  const std::string videoSource = "var source=document.getElementsByTagName('source');source[0].src=\" \";video_item.load();";
  struct Case {
    int op;
    // Used for seeking alone, where 12.5 is written as 12.500000. The audio's close is given 12.5
    // as well and ignores it.
    double position;
    std::string audioScript;  // "" for none
    bool audioCloses;
    std::string videoScript;
    bool videoCloses;
  } cases[] = {
      {1, 0, "var audio_item = document.getElementById('audio');audio_item.play();", false,
       "var video_item = document.getElementById('video');video_item.play();", false},
      {2, 0, "var audio_item = document.getElementById('audio');audio_item.pause();", false,
       "var video_item = document.getElementById('video');video_item.pause();", false},
      {3, 12.5, audioSource, true, "var video_item = document.getElementById('video');video_item.currentTime = 12.500000;",
       false},
      {4, 7, "var audio_item = document.getElementById('audio');audio_item.currentTime = 7.000000;", false, videoSource,
       true},
      {0, 0, "", false, "", false},
      {5, 3, "", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Shown again in each round, because an earlier code may have hidden a window and the check
    // below would then see a close that did not happen.
    audio.ShowWindow(SW_SHOW);
    video.ShowWindow(SW_SHOW);
    engine->ClearCalls();
    audio.ApplyAudioOperation(c.op, c.position);
    video.ApplyVideoOperation(c.op, c.position);
    EXPECT_EQ(Calls(audio.m_pWebView), c.audioScript.empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{c.audioScript});
    EXPECT_EQ(Calls(video.m_pWebView), c.videoScript.empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{c.videoScript});
    EXPECT_EQ(audio.IsWindowVisible() == FALSE, c.audioCloses);
    EXPECT_EQ(video.IsWindowVisible() == FALSE, c.videoCloses);
  }
}

// The container ids differ in case, audio_div and Video_div, and getElementById is case-sensitive.
// Setting an empty value removes the inline property, so the page's own style applies again.
TEST_F(media_players, EnablingSwitchesPointerEventsOfTheContainer) {
  engine->ClearCalls();
  audio.EnableAudio(false);
  audio.EnableAudio(true);
  video.EnableVideo(false);
  video.EnableVideo(true);
  EXPECT_EQ(Calls(audio.m_pWebView),
            (std::vector<std::string>{
                "var audio_div = document.getElementById('audio_div');audio_div.style.setProperty('pointer-events', 'none')",
                "var audio_div = document.getElementById('audio_div');audio_div.style.setProperty('pointer-events', '')"}));
  EXPECT_EQ(Calls(video.m_pWebView),
            (std::vector<std::string>{
                "var video_div = document.getElementById('Video_div');video_div.style.setProperty('pointer-events', 'none')",
                "var video_div = document.getElementById('Video_div');video_div.style.setProperty('pointer-events', '')"}));
}

// Runs similar page events twice, first without control and then with it, so the silence of the
// first half is due to the flag and not to a dead page or socket.
TEST_F(media_players, PageEventsAndTheCloseButtonSpeakOnlyOnTheControllingSide) {
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());
  audio.m_fileName = "song.mp3";
  video.m_fileName = "clip.mp4";
  // Each page gets a script context before PageSays calls into it.
  audioPage->NewContext();
  videoPage->NewContext();

  // Without control nothing goes out and the video's close button is inert.
  audio.ShowWindow(SW_SHOW);
  video.ShowWindow(SW_SHOW);
  PageSays(audioPage, {"AudioPlay"});
  PageSays(audioPage, {"AudioPos", "3.5"});
  PageSays(audioPage, {"AudioClose"});
  PageSays(videoPage, {"VideoPause"});
  ASSERT_TRUE(driver->Click(video.m_hWnd, u"btn_close"));
  Pump();
  EXPECT_TRUE(audio.IsWindowVisible());
  EXPECT_TRUE(video.IsWindowVisible());
  // Waits for the marker to arrive, so this is more than a look taken too early.
  EXPECT_EQ(PlayerFrames(sid), std::vector<std::string>{});

  audio.m_bControl = true;
  video.m_bControl = true;
  PageSays(audioPage, {"AudioPlay"});
  PageSays(audioPage, {"AudioPause"});
  // Trailing text is dropped and 12.5 is sent. The next event has no number at all and still goes
  // out, as position 0.
  PageSays(audioPage, {"AudioPos", "12.5abc"});
  PageSays(audioPage, {"AudioPos", "abc"});
  EXPECT_TRUE(audio.IsWindowVisible());
  PageSays(audioPage, {"AudioClose"});
  EXPECT_FALSE(audio.IsWindowVisible()) << "the audio page's close event closes the window";
  PageSays(videoPage, {"VideoPlay"});
  PageSays(videoPage, {"VideoPos", "7"});
  PageSays(videoPage, {"VideoClose"});  // no such event for video
  EXPECT_TRUE(video.IsWindowVisible());
  // The video is closed by its window's button, which now both hides it and sends the close event;
  // the audio did the same from its page.
  ASSERT_TRUE(driver->Click(video.m_hWnd, u"btn_close"));
  Pump();
  EXPECT_FALSE(video.IsWindowVisible());
  // Both players send over one socket, so the frames stand in the order of the events above. Play,
  // pause and close name the file under fileName, while dragtime uses url; the receiving side has
  // to read both.
  EXPECT_EQ(PlayerFrames(sid), (std::vector<std::string>{
      "423[\"receive voice file\", {\"fileName\":\"song.mp3\",\"type\":\"play\"}]",
      "423[\"receive voice file\", {\"fileName\":\"song.mp3\",\"type\":\"pause\"}]",
      "423[\"receive voice file\", {\"url\": \"song.mp3\",\"type\":\"dragtime\",\"dragtime\":12.500000}]",
      "423[\"receive voice file\", {\"url\": \"song.mp3\",\"type\":\"dragtime\",\"dragtime\":0.000000}]",
      "423[\"receive voice file\", {\"fileName\":\"song.mp3\",\"type\":\"close\"}]",
      "423[\"receive video file\", {\"fileName\":\"clip.mp4\",\"type\":\"play\"}]",
      "423[\"receive video file\", {\"url\": \"clip.mp4\",\"type\":\"dragtime\",\"dragtime\":7.000000}]",
      "423[\"receive video file\", {\"fileName\":\"clip.mp4\",\"type\":\"close\"}]",
  }));
}

// Reads the longest plain decimal number at the start and gives 0 when there is none. An
// unfinished exponent is left off, so "4e" is 4, while "1e3x" is 1000. Hexadecimal stops at the x
// and gives 0, not 26. Words for infinity and not-a-number give 0, as does the overflowing 1e999,
// so a position put into a frame stays a finite number.
TEST(media_player_text, PositionsAreReadLeniently) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"12.5abc", 12.5}, {"abc", 0}, {"", 0}, {"-3", -3}, {"+2.", 2}, {".5s", 0.5},
               {"1e3x", 1000}, {"4e", 4}, {"0x1A", 0}, {"inf", 0}, {"nan", 0}, {"1e999", 0}};
  // Exact comparison works here because each expected value, such as 12.5 or 0.5, has an exact
  // binary form.
  for (const Case& c : cases) EXPECT_EQ(mediaplayers::LenientNumber(c.text), c.value) << c.text;
}

}  // namespace
