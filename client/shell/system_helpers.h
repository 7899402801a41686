// The shell's questions to the system: its own version, a host's addresses,
// the user's data folder, the MAC address, file sizes, and rectangles between
// screen and window coordinates. Home thread: any (no shared state), except
// ScreenToClientRect (the window's rules apply).
#pragma once

#include <string>
#include <vector>

#include "soui/types.h"

// The running program's product version ("1.0.1.1"); "" when it carries none.
std::string GetFileVersionString();
// The file's size; 0 when it cannot be read (INT_MAX when larger).
int GetFileSizeByName(const std::string& path);
// A name (first character a letter) is resolved; anything else must be a
// dotted IPv4 address and is looked up by address. Dotted IPv4 addresses of
// the entry found, in order; empty on failure, and at once for text that is
// neither.
std::vector<std::string> GetHostAddressList(const std::string& host);
// "<APPDATA>/TaviraData/" (APPDATA unset: the XDG data home), created when
// missing. No separator is added after a one-character APPDATA.
std::string GetUserDataDir();
// Twelve upper-case hex digits of the first adapter that is not loopback and
// has a hardware address; "" when there is none.
std::string GetMacAddress();
void ScreenToClientRect(SOUI::RECT& rect, SOUI::HWND window);
