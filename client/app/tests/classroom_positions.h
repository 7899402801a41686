// Where the classroom's controls are on a 1920 x 1080 screen once the window
// is maximised (whiteboard.xml), for synthesized input and screen checks.
// The headless layout test lays the window out and compares every box here,
// so a layout change fails there first.
#pragma once

namespace classroomat {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

struct Box {
    int left, top, right, bottom;
    constexpr int cx() const { return (left + right) / 2; }
    constexpr int cy() const { return (top + bottom) / 2; }
    constexpr bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

struct NamedBox {
    const char16_t* name;
    Box box;
};

constexpr Box kDrawPanel{0, 72, 1590, 1032};
constexpr Box kStartLesson{1760, 292, 1830, 320};
constexpr Box kOverLearn{1836, 292, 1906, 320};
constexpr Box kChatView{1595, 374, 1915, 1010};
constexpr Box kChatInput{1595, 1016, 1915, 1074};
constexpr Box kPaletteUpload{450, 1040, 490, 1072};
constexpr Box kCloseButton{1884, 0, 1920, 30};
// The tab strip; its tabs are 110 wide, the slides ("幻灯片") first.
constexpr Box kTabs{0, 40, 1420, 72};
constexpr Box kSlidesTab{0, 40, 110, 72};

// A recorded lesson: the start button in the waiting page of the board, the
// preview button beside the camera once recording.
constexpr Box kStartRecord{735, 552, 855, 588};
constexpr Box kPreviewRecord{1595, 230, 1671, 258};

// The video panels beside the board: the own camera in the big one, the far
// side's picture in the small one.
constexpr Box kBigVideo{1595, 45, 1915, 225};
constexpr Box kSmallVideo{1595, 230, 1755, 330};
// The microphone's switch (checked: muted), shown while a lesson runs.
constexpr Box kMicrophoneSwitch{1838, 260, 1914, 282};

// The confirming button of a question (over_lesson.xml), relative to its
// window.
constexpr Box kNoticeConfirm{271, 241, 391, 277};

// In the upload button's palette (lm_tips.xml, the teacher's page inside its
// one-pixel frame), relative to the palette window: the image upload.
constexpr Box kImageUpload{11, 45, 101, 73};

// Every box above, by control name.
constexpr NamedBox kControls[] = {
    {u"drawpanel", kDrawPanel},         {u"BtnStartLesson", kStartLesson}, {u"recvMessgae", kChatView},
    {u"BtnOverLearn", kOverLearn},
    {u"re-input", kChatInput},          {u"BtnUpload", kPaletteUpload},    {u"btn_close", kCloseButton},
    {u"tab_main", kTabs},               {u"BtnStartRecord", kStartRecord}, {u"BtnPreviewRecord", kPreviewRecord},
    {u"vedio_window1", kBigVideo},      {u"vedio_window2", kSmallVideo},   {u"BtnAudio", kMicrophoneSwitch},
};

// The two strokes, one per side, each in an area of its own on the board.
struct Stroke {
    int x0, y0, x1, y1;
};
constexpr Stroke kTeacherStroke{300, 300, 700, 300};
constexpr Stroke kStudentStroke{300, 700, 700, 700};

}  // namespace classroomat
