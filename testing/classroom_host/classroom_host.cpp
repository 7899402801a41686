// classroom_host: one classroom, headless, for one user in one lesson of the
// platform stand-in. The peer-connection library and the classroom pointer
// are process-wide, so two participants are two processes.
//
//   classroom_host <base-url> <user-json> <lesson-json> [program-folder]
//
// The program folder is where the classroom looks for its recorder modules
// and pages (default: the program's own folder).
// The service library finds the stand-in through the environment
// (SSL_CERT_FILE, LMWS_*). Commands, one per line on standard input; each
// gets one line on standard output:
//   state                 the classroom as JSON (below)
//   click <control>       clicks a control of the classroom by name
//   type <control> <text> types into a control
//   enter                 presses Enter in the classroom
//   close                 leaves the lesson without asking
//   quit                  (or end of input) ends the program
// "state" gives: connected, socket_id, channel_type, peer_joined, slots
// [{psid, used, offer, client, session}], panels {big, small}, clock,
// repaints (1154 handled), event19 (the library's event 19 seen), library
// (the peer-connection library's debug state) and orvex (the RTC wrapper's
// recorded calls).
#include <json/json.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "browser/fake_engine.h"
#include "cef_client_app.h"
#include "cef_web_view.h"
#include "connect_manager.h"
#include "draw_panel.h"
#include "file.h"
#include "lm_controls.h"
#include "orvexsdk_fake.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "sub_process_app.h"
#include "tandema.h"
#include "tool_palette.h"
#include "white_board_dlg.h"
#include "file_testing.h"

using namespace SOUI;

namespace {

std::string Line(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

Json::Value State(CWhiteBoardDlg& room, ConnectManager& manager) {
    Json::Value state;
    state["connected"] = manager.isConnected();
    // The own socket id as the classroom noted it when connected (UI thread).
    {
        std::lock_guard<std::mutex> lock(room.m_userTableMutex);
        const auto own = room.m_userTable.find(room.m_strMobile);
        state["socket_id"] = own == room.m_userTable.end() ? std::string() : own->second;
    }
    state["channel_type"] = room.m_nAVChannelType.load();
    state["peer_joined"] = room.m_bPeerJoined.load();
    state["slots"] = Json::Value(Json::arrayValue);
    {
        std::lock_guard<std::mutex> lock(room.m_peerLock);
        for (const WebRtcPeerSlot& slot : room.m_wertcpeer) {
            Json::Value s;
            s["psid"] = slot._psid;
            s["used"] = slot.used;
            s["offer"] = slot.createsOffer;
            s["client"] = slot.clientId;
            s["session"] = slot.sessionId;
            state["slots"].append(s);
        }
    }
    state["panels"]["big"] = room.m_bigVedioPanle && room.m_bigVedioPanle->IsVisible();
    state["panels"]["small"] = room.m_smallVedioPanle && room.m_smallVedioPanle->IsVisible();
    state["clock"] = room.m_pTeachTime ? room.m_pTeachTime->GetWindowText().ToUtf8() : std::string();
    state["repaints"] = room.m_nRepaints.load();
    state["event19"] = room.m_nPeerEvent19.load();
    state["library"] = Parse(tandema_debug_state());
    state["orvex"] = Json::Value(Json::arrayValue);
    for (const std::string& call : orvexfake::Calls()) state["orvex"].append(call);
    return state;
}

// Clicks by name; a control the virtual mouse cannot reach (hidden, covered)
// gets its command directly, a check box toggled first.
bool Click(HeadlessDriver& driver, CWhiteBoardDlg& room, const std::string& name) {
    const SStringW control = SStringW::FromUtf8(name);
    if (driver.Click(room.m_hWnd, control)) return true;
    SWindow* window = room.FindChildByName(control);
    if (!window) return false;
    if (auto* check = dynamic_cast<SCheckBox*>(window)) check->SetCheck(!check->IsChecked());
    EventCmd event(window);
    room._HandleEvent(&event);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: classroom_host <base-url> <user-json> <lesson-json> [program-folder]\n");
        return 2;
    }
    if (argc == 5) FileTesting::setCurPath(argv[4]);
    const std::string baseUrl = argv[1];

    browserfake::FakeOptions options;
    options.page_app = new SubProcessClientApp;
    browserfake::FakeEngine::Install(options);
    char* cefArgv[] = {const_cast<char*>("LmClient"), nullptr};
    SetCefMainArgs(1, cefArgv);
    if (InitCef() != 1) return 1;
    auto app = std::make_unique<SApplication>(BackendKind::Headless);
    auto* res = new SResProviderFiles;
    if (!res->Init(CLIENT_RESOURCES_DIR) || !app->AddResProvider(res)) return 1;
    res->Release();
    app->RegisterWindowClass<SCefWebView>();
    app->RegisterWindowClass<SLmTableCtrl>();
    app->RegisterWindowClass<CLMCaption>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    auto driver = std::make_unique<HeadlessDriver>(*app);
    auto pump = [&] {
        for (int i = 0; i < 3; ++i) {
            CefDoMessageLoopWork();
            driver->PumpUntilIdle();
        }
    };

    auto manager = std::make_unique<ConnectManager>(baseUrl.c_str());
    manager->SetSildeAddr(baseUrl.c_str());
    if (manager->setConnectInfo(argv[2], argv[3]) != 0) {
        std::fprintf(stderr, "classroom_host: the user or the lesson JSON was refused\n");
        return 2;
    }
    const Json::Value user = Parse(argv[2])["_userData"];
    const std::string role = user["role"].asString();

    auto room = std::make_unique<CWhiteBoardDlg>();
    if (!room->Create(nullptr)) return 1;
    room->m_pConnectManager = manager.get();
    room->SendMessage(WM_INITDIALOG);
    room->m_strMobile = user["mobile"].asString();
    room->m_strRole = role;
    room->m_LoadType = role == "teacher" ? 0 : role == "student" ? 1 : role == "seller" ? 2 : 3;
    room->m_lesson = manager->getCurrentLesson();
    room->InitLesson();
    room->ShowWindow(SW_SHOW);
    manager->setWebSockectListener(room.get());
    manager->startConnect(false);
    pump();

    std::string pending;
    bool running = true;
    while (running) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 5) > 0) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) running = false;
            else pending.append(buffer, static_cast<size_t>(n));
        }
        pump();
        size_t end;
        while (running && (end = pending.find('\n')) != std::string::npos) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            const size_t space = command.find(' ');
            const std::string verb = command.substr(0, space);
            const std::string rest = space == std::string::npos ? std::string() : command.substr(space + 1);
            Json::Value reply;
            reply["ok"] = true;
            if (verb == "state") {
                reply = State(*room, *manager);
            } else if (verb == "click") {
                reply["ok"] = Click(*driver, *room, rest);
            } else if (verb == "type") {
                const size_t gap = rest.find(' ');
                reply["ok"] = gap != std::string::npos &&
                              driver->Type(room->m_hWnd, SStringW::FromUtf8(rest.substr(0, gap)),
                                           SStringW::FromUtf8(rest.substr(gap + 1)));
            } else if (verb == "enter") {
                reply["ok"] = driver->KeyPress(room->m_hWnd, VK_RETURN);
            } else if (verb == "close") {
                room->m_bLeaveRoom = true;
                room->OnClose();
            } else if (verb == "quit") {
                running = false;
            } else {
                reply["ok"] = false;
                reply["error"] = "unknown command";
            }
            pump();
            std::cout << Line(reply) << std::endl;
        }
    }

    manager->setWebSockectListener(nullptr);
    manager.reset();
    pump();
    if (room->IsWindow()) room->DestroyWindow();
    room.reset();
    driver.reset();
    app.reset();
    CefShutdown();
    return 0;
}
