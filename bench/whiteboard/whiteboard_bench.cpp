// The whiteboard panel fed by the data manager on the headless backend:
// (1) live peer actions applied per second, (2) repainting a page of 10,000
// strokes against the same strokes drawn with plain Cairo, (3) catching up
// on 5,000 actions, from the stand-in sending them until the page is
// repainted, against plain Cairo repainting the strokes they make.
// Each part runs kRuns times, ours and the peer alternating which goes first.
// Arguments name the parts to run (live, repaint, catchup); none runs all.
// For profiling one side, --only=ours or --only=peer runs just that side of
// each part that has a peer, and --runs=N changes the number of runs.
#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/sound_bench.h"
#include "connect_manager.h"
#include "draw_panel.h"
#include "file.h"
#include "login_config.h"
#include "platform_standin.h"
#include "test_support.h"
#include "websocket_connect.h"
#include "soui/soui.h"
#include "whiteboard_data_manager.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "login_config_testing.h"
#include "draw_panel_testing.h"

using Clock = std::chrono::steady_clock;

namespace {

int kRuns = 5;
// Which sides of a part with a peer run: 'b'oth, 'o'urs or 'p'eer.
char kSides = 'b';

bool RunsSide(int run, int side) {
  const bool ours = (run + side) % 2 == 0;
  return kSides == 'b' || (kSides == 'o') == ours;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The values of the runs in order, as "a b c".
std::string EachRun(const std::vector<double>& values, int digits) {
  std::string out;
  char one[32];
  for (double v : values) {
    std::snprintf(one, sizeof one, "%s%.*f", out.empty() ? "" : " ", digits, v);
    out += one;
  }
  return out;
}

// Ours and the peer in milliseconds a run: both spreads and the per-run ratios.
void PrintAgainstPeer(const std::vector<double>& ours, const std::vector<double>& peer, double goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  std::printf("  ours  ms min/median/max: %s (each run: %s)\n", soundbench::spread(ours, 1).c_str(),
              EachRun(ours, 1).c_str());
  std::printf("  peer  ms min/median/max: %s (each run: %s)\n", soundbench::spread(peer, 1).c_str(),
              EachRun(peer, 1).c_str());
  if (ratios.empty()) {
    std::printf("  one side only: no ratio\n");
    return;
  }
  const double median = soundbench::median(ratios);
  std::printf("  ratio    min/median/max: %s (each run: %s); median %s the goal of at most %.1f\n",
              soundbench::spread(ratios, 2).c_str(), EachRun(ratios, 2).c_str(),
              !ratios.empty() && median <= goal ? "meets" : "misses", goal);
}

WhiteBoardDataAction::Param Int(int v) {
  WhiteBoardDataAction::Param p;
  p.setInt(v);
  return p;
}
WhiteBoardDataAction::Param Str(const char* v) {
  WhiteBoardDataAction::Param p;
  p.setString(v);
  return p;
}

// A pen stroke of the peer: start, middles and end, 50 points in all. The
// stroke it makes on the page goes to drawn when given.
void AddStroke(std::vector<WhiteBoardDataAction>& out, int id, float x0, float y0,
               std::vector<std::shared_ptr<CWhiteBoardShape>>* drawn = nullptr) {
  WhiteBoardDataAction start(x0, y0, id, "brush", false);
  start.addParam(Int(3));
  start.addParam(Str("#2040c0"));
  out.push_back(start);
  std::vector<gfx::PointF> points{{x0, y0}};
  for (int i = 1; i < 49; ++i) {
    points.emplace_back(x0 + 5.0f * i, y0 + 20.0f * std::sin(i * 0.3f));
    out.emplace_back(points.back().X, points.back().Y, id, "", false);
  }
  points.emplace_back(x0 + 245.0f, y0);
  out.emplace_back(points.back().X, points.back().Y, id, "", true);
  if (drawn) drawn->push_back(std::make_shared<CWhiteBoardShapeFrame>(3, kShapePen, 0xFF2040C0u, x0, y0, x0 + 245.0f, y0, points));
}

constexpr const char* kBenchLesson = "L-bench";

// Opens, and hands the catch-up list of one connection to its data manager.
class CatchUpListener : public WebSocketConnect::WebSockectListener {
 public:
  std::atomic<WhiteBoardDataManager*> manager{nullptr};
  std::atomic<int> opened{0};
  void onConnected() override { ++opened; }
  void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override {
    if (auto* m = manager.load()) m->onWhiteBoardDataRec(actions);
  }
};

// Takes the catch-up documents the data manager hands to the classroom and
// shows the current one.
class Classroom : public SOUI::SHostWnd {
 public:
  Classroom() : SOUI::SHostWnd(u"LAYOUT:board") {}
  std::atomic<int> shown{0};
  SOUI::BOOL ProcessWindowMessage(SOUI::HWND h, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp,
                                  SOUI::LRESULT& result, SOUI::DWORD id) override {
    if (msg == kMsgNetSlideCommand || msg == kMsgNetPictureCommand) {
      auto* held = reinterpret_cast<std::shared_ptr<CWhiteBoardCommand>*>(wp);
      auto* slide = held ? dynamic_cast<CWhiteBoardSlideCmd*>(held->get()) : nullptr;
      if (slide && slide->m_bIsCurrent && slide->m_ptrPPT) {
        SOUI::SendMessage(Board().hDrawWnd, kMsgSwitchPPT, reinterpret_cast<SOUI::WPARAM>(&slide->m_ptrPPT));
        ++shown;
      }
      result = 0;
      return TRUE;
    }
    return SOUI::SHostWnd::ProcessWindowMessage(h, msg, wp, lp, result, id);
  }
};

size_t PageItems() {
  const auto& doc = Board().ptrCurPPT;
  if (!doc) return 0;
  auto it = doc->m_mapPages.find(doc->m_nCurPageIndex);
  return it == doc->m_mapPages.end() ? 0 : it->second->m_ptrItems->m_vecItems.size();
}

// A mixed page in board units: pen strokes of 50 points, lines, figures, erasers.
std::vector<std::shared_ptr<CWhiteBoardShape>> MixedPage(int count) {
  std::vector<std::shared_ptr<CWhiteBoardShape>> shapes;
  for (int i = 0; i < count; ++i) {
    const float x = static_cast<float>((i * 37) % 700);
    const float y = static_cast<float>((i * 53) % 400);
    const std::uint32_t color = 0xFF000000u | static_cast<std::uint32_t>(i * 2654435761u & 0xFFFFFF);
    const int kind = (i % 10 < 6) ? kShapePen : 2 + i % 6;  // six in ten strokes, the rest kinds 2 to 7
    if (kind == kShapePen || kind == kShapeEraser) {
      std::vector<gfx::PointF> points;
      for (int p = 0; p < 50; ++p) points.emplace_back(x + p * 2.0f, y + 10.0f * std::sin(p * 0.4f));
      shapes.push_back(std::make_shared<CWhiteBoardShapeFrame>(3, kind, color, x, y, x + 98, y, points));
    } else {
      shapes.push_back(std::make_shared<CWhiteBoardShapeFrame>(3, kind, color, x, y, x + 60, y + 40));
    }
  }
  return shapes;
}

// The same strokes with plain Cairo calls at scale s: the reference.
void PlainCairo(cairo_t* cr, const std::vector<std::shared_ptr<CWhiteBoardShape>>& shapes, double s,
                cairo_pattern_t* clean) {
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  for (const auto& shape : shapes) {
    auto* f = static_cast<CWhiteBoardShapeFrame*>(shape.get());
    const std::uint32_t c = f->m_dwColor;
    if (f->m_nType == kShapeEraser) cairo_set_source(cr, clean);
    else cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, 1);
    cairo_set_line_width(cr, f->m_fPenWidth * s);
    const double x1 = f->m_fX1 * s, y1 = f->m_fY1 * s, x2 = f->m_fX2 * s, y2 = f->m_fY2 * s;
    switch (f->m_nType) {
      case kShapePen:
      case kShapeEraser:
        cairo_move_to(cr, f->m_vecPoints[0].X * s, f->m_vecPoints[0].Y * s);
        for (size_t p = 1; p < f->m_vecPoints.size(); ++p) cairo_line_to(cr, f->m_vecPoints[p].X * s, f->m_vecPoints[p].Y * s);
        cairo_stroke(cr);
        break;
      case 2:
        cairo_move_to(cr, x1, y1);
        cairo_line_to(cr, x2, y2);
        cairo_stroke(cr);
        break;
      case 3:
      case 4:
        cairo_save(cr);
        cairo_translate(cr, (x1 + x2) / 2, (y1 + y2) / 2);
        cairo_scale(cr, (x2 - x1) / 2, (y2 - y1) / 2);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        if (f->m_nType == 4) cairo_fill(cr); else cairo_stroke(cr);
        break;
      default:
        cairo_rectangle(cr, x1, y1, x2 - x1, y2 - y1);
        if (f->m_nType == 6) cairo_fill(cr); else cairo_stroke(cr);
        break;
    }
  }
}

// A repaint of the page with plain Cairo into an existing surface: white,
// then the shapes at the surface's scale.
void PlainRepaint(cairo_surface_t* surface, const std::vector<std::shared_ptr<CWhiteBoardShape>>& shapes,
                  cairo_pattern_t* clean) {
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  PlainCairo(cr, shapes, cairo_image_surface_get_width(surface) / 800.0, clean);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
}

// Pixels of two ARGB32 surfaces of one size that differ at all, and those
// whose channels differ by more than one step; -1 when the sizes differ.
std::pair<long, long> DifferingPixels(cairo_surface_t* a, cairo_surface_t* b) {
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return {-1, -1};
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  long any = 0, more = 0;
  for (int y = 0; y < h; ++y) {
    const auto* ra = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a));
    const auto* rb = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b));
    for (int x = 0; x < w; ++x) {
      if (ra[x] == rb[x]) continue;
      ++any;
      for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(static_cast<int>((ra[x] >> shift) & 0xFF) - static_cast<int>((rb[x] >> shift) & 0xFF)) > 1) {
          ++more;
          break;
        }
      }
    }
  }
  return {any, more};
}

// A white surface of w x h and a pattern of it: what the erasers paint with.
struct CleanPage {
  CleanPage(int w, int h) : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    pattern = cairo_pattern_create_for_surface(surface);
  }
  ~CleanPage() {
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(surface);
  }
  CleanPage(const CleanPage&) = delete;
  CleanPage& operator=(const CleanPage&) = delete;
  cairo_surface_t* surface;
  cairo_pattern_t* pattern = nullptr;
};

bool IsOption(const char* arg) { return std::strncmp(arg, "--", 2) == 0; }

bool Wanted(int argc, char** argv, const char* part) {
  bool anyPart = false;
  for (int i = 1; i < argc; ++i) {
    if (IsOption(argv[i])) continue;
    anyPart = true;
    if (std::strcmp(argv[i], part) == 0) return true;
  }
  return !anyPart;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool usable = std::strcmp(arg, "live") == 0 || std::strcmp(arg, "repaint") == 0 || std::strcmp(arg, "catchup") == 0;
    if (std::strcmp(arg, "--only=ours") == 0 || std::strcmp(arg, "--only=peer") == 0) {
      kSides = arg[7];
      usable = true;
    } else if (std::strncmp(arg, "--runs=", 7) == 0) {
      kRuns = std::atoi(arg + 7);
      usable = kRuns > 0;
    }
    if (!usable) {
      std::fprintf(stderr, "usage: %s [live] [repaint] [catchup] [--runs=N] [--only=ours|--only=peer]\n", argv[0]);
      return 2;
    }
  }
  SOUI::SApplication app(SOUI::BackendKind::Headless);
  auto* res = new SOUI::SResProviderFiles;
  if (!res->Init(WHITEBOARD_BENCH_RES) || !app.AddResProvider(res)) {
    std::fprintf(stderr, "resources not found\n");
    return 1;
  }
  res->Release();
  app.RegisterWindowClass<CLMDrawPanel>();
  Classroom host;
  if (!host.Create(nullptr)) return 1;
  host.ShowWindow(SOUI::SW_SHOW);
  SOUI::WaitHandlingSent([] { return true; }, 0);
  auto* panel = host.FindChildByName2<CLMDrawPanel>(u"board");
  if (!panel || !Board().hDrawWnd) {
    std::fprintf(stderr, "no drawing window\n");
    return 1;
  }
  panel->Move(SOUI::CRect(0, 0, 1600, 900));
  RefreshBoard();
  ShowDrawWindow(SOUI::SW_SHOW);
  const SOUI::HWND drawWnd = Board().hDrawWnd;
  const SOUI::HWND classroomWnd = host.m_hWnd;

  // (1) Live actions: the peer's pen strokes through the data manager's
  // receive queue to segments on the window, on a fresh empty page each run.
  if (Wanted(argc, argv, "live")) {
    constexpr int kStrokes = 400;  // 20,000 actions
    constexpr double kGoal = 25000;
    std::vector<WhiteBoardDataAction> actions;
    for (int s = 0; s < kStrokes; ++s) AddStroke(actions, 1000 + s, 20.0f + (s % 20) * 25, 20.0f + (s % 40) * 10);
    std::vector<double> rates;
    for (int run = 0; run < kRuns; ++run) {
      auto board = std::make_shared<CPowerPoint>(kDraftboardName, kDraftboardId, 1, 1.78);
      board->AppendPage(0);
      Board().ptrCurPPT = board;
      SOUI::SendMessage(drawWnd, kMsgRebuildBoard);
      WhiteBoardDataManager manager([drawWnd] { return drawWnd; }, nullptr, [classroomWnd] { return classroomWnd; });
      const auto start = Clock::now();
      std::thread feeder([&] {
        for (const auto& a : actions) manager.onWhiteBoardDataRec(a);
      });
      const bool done = SOUI::WaitHandlingSent([] { return PageItems() >= static_cast<size_t>(kStrokes); }, 600000);
      const double ms = Ms(Clock::now() - start);
      feeder.join();
      rates.push_back(done ? actions.size() / (ms / 1000.0) : 0.0);
    }
    const double slowest = *std::min_element(rates.begin(), rates.end());
    std::printf("live peer actions, %zu pen-stroke actions a run, %d runs (peer: none, an absolute goal: at least "
                "25,000/s every run)\n",
                actions.size(), kRuns);
    std::printf("  actions/s min/median/max: %s (each run: %s); %s the goal\n", soundbench::spread(rates, 0).c_str(),
                EachRun(rates, 0).c_str(), slowest >= kGoal ? "meets" : "misses");
  }

  // (2) Repainting a page of 10,000 strokes at W = 1600.
  if (Wanted(argc, argv, "repaint")) {
    auto board = std::make_shared<CPowerPoint>(kDraftboardName, kDraftboardId, 1, 1.78);
    board->AppendPage(0);
    for (auto& shape : MixedPage(10000)) board->AddShapeToCurPage(shape);
    Board().ptrCurPPT = board;
    SOUI::SendMessage(drawWnd, kMsgRebuildBoard);  // warm up
    const int w = Board().nWidth, h = Board().nPageHeight;
    const auto shapes = MixedPage(10000);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    CleanPage clean(w, h);
    PlainRepaint(surface, shapes, clean.pattern);  // warm up
    std::vector<double> ours, peer;
    for (int run = 0; run < kRuns; ++run) {
      for (int side = 0; side < 2; ++side) {
        if (!RunsSide(run, side)) continue;
        const auto start = Clock::now();
        if ((run + side) % 2 == 0) {
          SOUI::SendMessage(drawWnd, kMsgRebuildBoard);
          ours.push_back(Ms(Clock::now() - start));
        } else {
          PlainRepaint(surface, shapes, clean.pattern);
          peer.push_back(Ms(Clock::now() - start));
        }
      }
    }
    cairo_surface_destroy(surface);
    std::printf("repaint of a page of 10,000 strokes at W=%d, %d runs (peer: the same shapes in plain Cairo on a "
                "%dx%d surface)\n",
                w, kRuns, w, h);
    PrintAgainstPeer(ours, peer, 1.2);
  }

  // (3) Catch-up of 5,000 actions after a reconnect: from the stand-in
  // sending the room's stored list to the page repainted with it, each run a
  // fresh student connection; the peer repaints the strokes the list makes.
  if (Wanted(argc, argv, "catchup")) {
    Board().ptrCurPPT.reset();
    std::vector<WhiteBoardDataAction> list;
    std::vector<std::shared_ptr<CWhiteBoardShape>> strokes;
    WhiteBoardDataAction load(0, 0, -1, "!load-slides", true);
    load.addParam(Str(kDraftboardName));
    load.addParam(Int(1));
    WhiteBoardDataAction::Param aspect;
    aspect.setDouble(1.78);
    load.addParam(aspect);
    list.push_back(load);
    WhiteBoardDataAction page(0, 0, -1, "!switch-slide", true);
    page.addParam(Int(0));
    list.push_back(page);
    for (int s = 0; list.size() + 50 <= 5000; ++s)
      AddStroke(list, 5000 + s, 20.0f + (s % 20) * 25, 20.0f + (s % 40) * 10, &strokes);
    while (list.size() < 5000) list.emplace_back(0, 0, 1, "", false);  // strays, dropped

    testsupport::TempDir folder;
    FileTesting::setCurPath(folder.path());
    testsupport::writeFile(folder.file("config.json"), "{\"url\":\"\",\"audiochannel\":[\"tavira\"]}");
    LoginConfigTesting::reset();
    LoginConfig::getHostUrl();
    setenv("APPDATA", folder.path().c_str(), 1);
    ConnectManagerTesting::resetDataFolder();
    platformstandin::PlatformStandin standin;
    if (!standin.start()) {
      std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
      return 1;
    }
    const std::string lesson = "{\"uid\":\"" + std::string(kBenchLesson) + "\",\"type\":\"regular\",\"duration\":45,\"id\":7}";
    auto user = [](const char* role, const char* mobile) {
      return std::string("{\"_userData\":{\"name\":\"bench\",\"role\":\"") + role + "\",\"mobile\":\"" + mobile +
             "\",\"password\":\"pw\",\"qq\":\"1\"}}";
    };
    auto waitFor = [](const std::function<bool()>& done) {
      const auto deadline = Clock::now() + std::chrono::seconds(120);
      while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    };
    // The stand-in's record of the room: actions kept, last catch-up sent
    // (ms since the epoch, with a fraction).
    auto room = [&](const char* field) {
      const std::string reply =
          standin.control("GET", std::string("socket/whiteboard?lessonUID=") + kBenchLesson, "");
      const std::string key = std::string("\"") + field + "\":";
      const size_t at = reply.find(key);
      return at == std::string::npos ? -1.0 : std::atof(reply.c_str() + at + key.size());
    };

    // The teacher draws the page into the room; the stand-in keeps it.
    CatchUpListener teacherEvents;
    ConnectManager teacher(standin.baseUrl().c_str());
    teacher.setWebSockectListener(&teacherEvents);
    teacher.setConnectInfo(user("teacher", "13800000001").c_str(), lesson.c_str());
    teacher.startConnect(false);
    bool ready = waitFor([&] { return teacherEvents.opened.load() > 0; });
    for (const WhiteBoardDataAction& action : list) ready = ready && teacher.sendWhiteBoardData(action);
    ready = ready && waitFor([&] { return room("count") == static_cast<double>(list.size()); });
    if (!ready) {
      std::fprintf(stderr, "the teacher's actions did not reach the room\n");
      return 1;
    }

    // The student reconnects: the stored list comes as one catch-up. The
    // milliseconds it took, or -1 when the page was not shown.
    size_t shapesShown = 0;
    auto catchUp = [&]() -> double {
      Board().ptrCurPPT.reset();
      WhiteBoardDataManager manager([drawWnd] { return drawWnd; }, nullptr, [classroomWnd] { return classroomWnd; });
      CatchUpListener studentEvents;
      studentEvents.manager = &manager;
      ConnectManager student(standin.baseUrl().c_str());
      student.setWebSockectListener(&studentEvents);
      student.setConnectInfo(user("student", "13800000002").c_str(), lesson.c_str());
      host.shown = 0;
      student.startConnect(false);
      const bool done = SOUI::WaitHandlingSent([&] { return host.shown.load() > 0; }, 120000);
      const double repaintedAt =
          std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      const double sentAt = room("sentAt");
      student.setWebSockectListener(nullptr);
      studentEvents.manager = nullptr;
      shapesShown = PageItems();
      return done && sentAt > 0 ? repaintedAt - sentAt : -1.0;
    };
    // The strokes with their points as the wire carries them (six
    // significant digits): what our page is drawn from, and so what the peer
    // repaints too. Cairo takes measurably longer over these than over the
    // exact points the teacher drew.
    std::vector<std::shared_ptr<CWhiteBoardShape>> received;
    for (const auto& shape : strokes) {
      auto* f = static_cast<CWhiteBoardShapeFrame*>(shape.get());
      auto wire = [](float v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return std::strtof(text, nullptr);
      };
      std::vector<gfx::PointF> points;
      for (const gfx::PointF& p : f->m_vecPoints) points.emplace_back(wire(p.X), wire(p.Y));
      received.push_back(std::make_shared<CWhiteBoardShapeFrame>(f->m_fPenWidth, f->m_nType, f->m_dwColor, f->m_fX1,
                                                                 f->m_fY1, f->m_fX2, f->m_fY2, points));
    }
    const double firstMs = catchUp();  // warm up, and the size of our page
    const int w = Board().backBuffer ? Board().backBuffer->GetWidth() : Board().nWidth;
    const int h = Board().backBuffer ? Board().backBuffer->GetHeight() : Board().nPageHeight;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    CleanPage clean(w, h);
    PlainRepaint(surface, received, clean.pattern);  // warm up
    std::vector<double> ours, peer;
    bool finished = firstMs >= 0;
    for (int run = 0; run < kRuns && finished; ++run) {
      for (int side = 0; side < 2; ++side) {
        if (!RunsSide(run, side)) continue;
        if ((run + side) % 2 == 0) {
          const double ms = catchUp();
          finished = finished && ms >= 0 && shapesShown == strokes.size();
          ours.push_back(ms);
        } else {
          const auto start = Clock::now();
          PlainRepaint(surface, received, clean.pattern);
          peer.push_back(Ms(Clock::now() - start));
        }
      }
    }
    // Both sides draw the same strokes: our page against plain Cairo given
    // the received points with our pixel-centre convention (integer
    // coordinates name pixel centres). The timed peer draws the same points
    // half a pixel over: the same work.
    std::pair<long, long> differing{-1, -1};
    if (finished && ours.size() > 0 && Board().backBuffer) {
      cairo_surface_t* reference = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(reference);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_translate(cr, 0.5, 0.5);
      PlainCairo(cr, received, w / 800.0, clean.pattern);
      cairo_destroy(cr);
      differing = DifferingPixels(Board().backBuffer->GetSurface(), reference);
      cairo_surface_destroy(reference);
    }
    cairo_surface_destroy(surface);
    teacher.setWebSockectListener(nullptr);
    std::printf("catch-up of %zu actions to a page of %zu pen strokes, %d runs: from the stand-in sending the list to "
                "the page repainted (peer: the same strokes, their points as received, repainted with plain Cairo on a %dx%d "
                "surface)%s\n",
                list.size(), strokes.size(), kRuns, w, h, finished ? "" : " [a catch-up did not finish]");
    PrintAgainstPeer(ours, peer, 1.5);
    if (differing.first >= 0)
      std::printf("  pixels: our page and plain Cairo's differ in %ld of %d (by more than one step in %ld)\n",
                  differing.first, w * h, differing.second);
  }
  host.DestroyWindow();
  ResetBoardStateForTesting();
  return 0;
}
