// Drags as the backend sees them: the pointer and keys of a running drag
// loop, and drags of other programs over our host windows. The drag-and-drop
// layer (platform/dnd) builds its drag loop and its drop targets on these.
// Home thread: the backend's thread (the application's).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "soui/export.h"
#include "soui/types.h"

namespace SOUI {

class IDataObject;  // platform/dnd's data object, passed through untouched

// One step of a drag loop's input.
struct SOUI_API DragLoopStep {
  enum Kind { Move, Release, Escape } kind = Move;
  HWND window = nullptr;  // Move: our host window under the pointer, null over none of ours
  CPoint screen;          // Move: the pointer on the screen
  DWORD keyState = 0;     // MK_* held (MK_LBUTTON while the button is down)
};

// What a drag of ours offers to other programs' windows it passes over
// (GTK: as an XDND source, with the text types, "text/x-moz-url" and a
// uri-list of the files, or of the link's address without files).
struct SOUI_API DragOffer {
  DWORD effects = 0;  // DROPEFFECT_* the drag allows
  bool hasText = false;
  std::u16string text;
  bool hasLink = false;
  std::u16string link;                // address, line feed, title
  std::vector<std::u16string> files;  // local paths
  // What costs work to offer (a file to write first): filled in once, when
  // the drag first reaches another program's window.
  std::function<void(DragOffer*)> more;
  bool Empty() const { return !hasText && !hasLink && files.empty() && !more; }
};

// The input of one running drag loop. Steps the HeadlessDriver scripted come
// first (under either backend). Otherwise, under GTK on its thread, the real
// pointer and keyboard, held with a grab while the object lives: the first
// step is where the pointer is, then every move, change of Shift or Control,
// the left button's release and Escape (a lost grab counts as Escape); Next
// runs a loop from the application's loop factory while it waits, so the
// program's work goes on. Headless with nothing scripted: Escape.
class SOUI_API SDragPointer {
 public:
  SDragPointer();
  // With an offer, the drag also reaches other programs' windows (GTK).
  explicit SDragPointer(const DragOffer& offer);
  ~SDragPointer();
  SDragPointer(const SDragPointer&) = delete;
  SDragPointer& operator=(const SDragPointer&) = delete;
  DragLoopStep Next();
  // After a move over none of our windows: the effect the other program's
  // window under the pointer takes the offer with, as it answered last
  // (0: it refuses, takes no drags, or there is none).
  DWORD OutsideEffect() const;
  // The drag ends over the other program's window: drops there and waits
  // until it is done with the data (it asks for it meanwhile); the effect it
  // performed, 0 when it refused or failed. Without a willing window the
  // drag leaves it and 0 is the answer.
  DWORD DropOutside();

  struct Impl;

 private:
  Impl* impl_;
};

// A drag of another program over one of our host windows (GTK: XDND), or
// one the HeadlessDriver simulates.
struct SOUI_API OutsideDrag {
  enum Kind { Enter, Over, Leave, Drop } kind = Enter;
  HWND host = nullptr;
  CPoint screen;
  DWORD keyState = 0;  // MK_*
  DWORD effects = 0;   // DROPEFFECT_* the source allows (copy 1, move 2, link 4)
  // Enter and Drop: the data, either as a data object (simulated drags) or
  // as what the other program offered, already decoded.
  IDataObject* data = nullptr;
  bool hasText = false;
  std::u16string text;            // text/plain
  bool hasLink = false;
  std::u16string link;            // text/x-moz-url: address, line feed, title
  std::vector<std::u16string> files;  // text/uri-list: the local paths of its file: addresses
};

// Whoever answers outside drags (the drag-and-drop layer installs itself when
// a drop target is first registered). The answer is the effect the target
// chose (DROPEFFECT_*, 0 to refuse). Returns the previous handler.
using OutsideDragHandler = std::function<DWORD(const OutsideDrag&)>;
SOUI_API OutsideDragHandler SetOutsideDragHandler(OutsideDragHandler handler);
// Hands a drag to the handler as the backend does; 0 without a handler.
SOUI_API DWORD DeliverOutsideDrag(const OutsideDrag& drag);

// The shape names of pointer cursors (the CSS names GTK's cursor themes
// use: "default", "pointer", "text", "crosshair", "wait", "progress",
// "help", "move", "n-resize" ... "nwse-resize", "col-resize", "not-allowed",
// "grab", ...). A shape cursor lives as long as the process; null for an
// empty name.
SOUI_API HCURSOR LoadCursorShape(const char* shape);
// The shape name a cursor shows: its name for a shape cursor, the standard
// cursors' equivalents ("default", "text", "wait", "crosshair", "move",
// "pointer"), "image" for a resource cursor, "" for none.
SOUI_API std::string CursorShapeName(HCURSOR cursor);

}  // namespace SOUI
