// LmClient's application object: the whole run of the program, start-up,
// UI loop and shut-down, in one call. Also the message loop that carries the
// browser framework's work and the lookup that ends a process by name.
// Home thread: the thread that calls InitInstance (main's), which becomes
// the UI thread.
#pragma once

#include <string>

#include "soui/soui.h"

class CLmClinetApp {
public:
    // Runs the client: 0 when another client already runs, otherwise the UI
    // loop's result.
    int InitInstance();
};

// Ends the first running process whose program's file name is `name` (a
// trailing ".exe" is dropped), never this process; true when one was ended.
bool KillProcessByName(const std::u16string& name);

// Raises every thread of the process to the highest priority (lowest nice
// value) it may take; the threads started later inherit it. False when not
// even the current value could be kept.
bool RaiseProcessPriority();

// The UI loop: its idle pass performs the browser framework's pending work.
// The framework's wake-up posts the UI thread a message, which ends any wait
// of the loop, so nothing polls.
class SMsgLoopCef : public SOUI::SMessageLoop {
public:
    SOUI::BOOL OnIdle(int idleCount) override;
    SOUI::BOOL PreTranslateMessage(SOUI::MSG* msg) override;
};

// Makes the application's loops (the main one, dialogs' and message boxes')
// SMsgLoopCef, so pages keep painting under modal windows.
class SMsgLoopFactory : public SOUI::IMsgLoopFactory {
public:
    SOUI::SMessageLoop* CreateMsgLoop() override { return new SMsgLoopCef; }
    void DestoryMsgLoop(SOUI::SMessageLoop* loop) override {
        if (loop) loop->Release();
    }
};

// The thread message that wakes the UI loop for the framework's work.
constexpr SOUI::UINT kMsgCefWork = SOUI::WM_USER + 0x7F0;

// Where the wake-up goes: the UI thread of InitInstance. Set by start-up.
void SetCefWorkThread(SOUI::DWORD threadId);
