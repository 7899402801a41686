// Message boxes and the file-open dialog, both through the layer so that
// tests can answer them. Home thread: the caller's, whose loop runs while
// they show; a message box is a host window, so under GTK it shows only from
// the backend's thread (made elsewhere it is headless). The GTK file chooser
// always runs on the GTK thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "soui/export.h"
#include "soui/types.h"

namespace SOUI {

// Shows a modal message box (a loop from the application's factory runs
// meanwhile) and returns IDOK, IDCANCEL, IDYES or IDNO.
SOUI_API int SMessageBox(HWND owner, const SStringW& text, const SStringW& caption, UINT type = MB_OK);

// Plain values: any thread.
struct SOUI_API FileFilter {
  SStringW name;      // "All files (*.*)"
  SStringW patterns;  // "*.pdf;*.pptx"
};

struct SOUI_API FileOpenRequest {
  HWND owner = nullptr;
  SStringW title;
  std::vector<FileFilter> filters;
  SStringW defaultExt;
};

// Shows the file-open dialog; true with the chosen path (UTF-8) when a file was chosen.
SOUI_API bool SFileOpenDialog(const FileOpenRequest& request, std::string* path);

// A hook that answers in place of the real dialogs (used by the headless
// driver and available to tests under any backend). Return false to let the
// real dialog show. Set from any thread; called on the thread showing the dialog.
struct SOUI_API DialogAnswerer {
  std::function<bool(HWND owner, const SStringW& text, const SStringW& caption, UINT type, int* answer)> messageBox;
  std::function<bool(const FileOpenRequest& req, bool* chosen, std::string* path)> fileOpen;
};
SOUI_API void SetDialogAnswerer(DialogAnswerer answerer);

}  // namespace SOUI
