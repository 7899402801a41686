// The drag loop's pointer, outside drags and pointer shapes by name.
#include "soui/dragloop.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "backend.h"
#include "soui/app.h"

namespace SOUI {
namespace {

std::mutex gDragMu;
std::deque<DragLoopStep>& Scripted() {
  static auto* steps = new std::deque<DragLoopStep>;
  return *steps;
}
OutsideDragHandler& Handler() {
  static auto* handler = new OutsideDragHandler;
  return *handler;
}

// Shape cursors by name, kept for the process like the other cursors.
std::mutex gShapeMu;
std::map<std::string, SCursorTag*>& Shapes() {
  static auto* shapes = new std::map<std::string, SCursorTag*>;
  return *shapes;
}

}  // namespace

namespace detail {

void PushScriptedDragStep(const DragLoopStep& step) {
  std::lock_guard<std::mutex> lock(gDragMu);
  Scripted().push_back(step);
}

bool PopScriptedDragStep(DragLoopStep* step) {
  std::lock_guard<std::mutex> lock(gDragMu);
  if (Scripted().empty()) return false;
  *step = Scripted().front();
  Scripted().pop_front();
  return true;
}

}  // namespace detail

struct SDragPointer::Impl {
  std::unique_ptr<IDragPointerSource> real;
};

SDragPointer::SDragPointer() : SDragPointer(DragOffer()) {}

SDragPointer::SDragPointer(const DragOffer& offer) : impl_(new Impl) {
  {
    std::lock_guard<std::mutex> lock(gDragMu);
    if (!Scripted().empty()) return;  // a scripted drag never touches the real pointer
  }
  SApplication* app = SApplication::getSingletonPtr();
  UiBackend* backend = app ? app->GetBackend() : nullptr;
  if (backend && backend->OwnsThread()) impl_->real = backend->StartDragPointer(offer.Empty() ? nullptr : &offer);
}

DWORD SDragPointer::OutsideEffect() const { return impl_->real ? impl_->real->OutsideEffect() : 0; }

DWORD SDragPointer::DropOutside() { return impl_->real ? impl_->real->DropOutside() : 0; }

SDragPointer::~SDragPointer() { delete impl_; }

DragLoopStep SDragPointer::Next() {
  DragLoopStep step;
  if (detail::PopScriptedDragStep(&step)) {
    // The headless mouse follows a scripted drag, as the real one would.
    SApplication* app = SApplication::getSingletonPtr();
    if (step.kind == DragLoopStep::Move && app && app->GetBackend()) app->GetBackend()->MovePointer(step.screen);
    return step;
  }
  if (impl_->real) return impl_->real->Next();
  step.kind = DragLoopStep::Escape;
  return step;
}

OutsideDragHandler SetOutsideDragHandler(OutsideDragHandler handler) {
  OutsideDragHandler old = std::move(Handler());
  Handler() = std::move(handler);
  return old;
}

DWORD DeliverOutsideDrag(const OutsideDrag& drag) {
  OutsideDragHandler handler = Handler();  // a handler may replace itself while it runs
  return handler ? handler(drag) : 0;
}

HCURSOR LoadCursorShape(const char* shape) {
  if (shape == nullptr || *shape == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gShapeMu);
  SCursorTag*& c = Shapes()[shape];
  if (!c) {
    c = new SCursorTag;
    c->shape = Shapes().find(shape)->first.c_str();  // the map's key lives as long as the cursor
  }
  return c;
}

std::string CursorShapeName(HCURSOR cursor) {
  if (cursor == nullptr) return std::string();
  if (cursor->shape) return cursor->shape;
  if (cursor->image) return "image";
  switch (cursor->standard) {
    case 32513: return "text";
    case 32514: return "wait";
    case 32515: return "crosshair";
    case 32646: return "move";
    case 32649: return "pointer";
    default: return "default";
  }
}

}  // namespace SOUI
