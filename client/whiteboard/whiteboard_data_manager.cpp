/*
 * Translates between the whiteboard's commands and the named actions of the data service. Outgoing
 * commands become actions whose ids continue above the highest id seen, so both sides can tell
 * strokes apart. Incoming actions are gathered by id in pools: a named action opens a stroke, and
 * unnamed ones with the same id continue or end it. Single actions become commands for the panel
 * at once, while a list is a catch-up that is first built into whole documents and then flushed.
 * m_recvMutex covers the receive state, m_fieldsMutex the current document and page shared with
 * the send side, and m_senderMutex the sender.
 */
#include "whiteboard_data_manager.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "connect_manager.h"
#include "text_helpers.h"
#include "websocket_log.h"

namespace {

constexpr const char* kModule = "WhiteBoardDataManager";

// Pen widths and text sizes go out as ints truncated toward zero; a value
// outside int's range is clamped rather than left undefined.
int TruncateToInt(float value) {
  if (!std::isfinite(value)) return 0;
  // INT_MAX becomes 2147483648 as a float, one more than an int holds, so the test has to include
  // equality.
  if (value >= static_cast<float>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<float>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

WhiteBoardDataAction::Param IntParam(int value) {
  WhiteBoardDataAction::Param p;
  p.setInt(value);
  return p;
}

WhiteBoardDataAction::Param DoubleParam(double value) {
  WhiteBoardDataAction::Param p;
  p.setDouble(value);
  return p;
}

WhiteBoardDataAction::Param StringParam(const char* value) {
  WhiteBoardDataAction::Param p;
  p.setString(value);
  return p;
}

WhiteBoardDataAction::Param ColorParam(std::uint32_t argb) {
  // Exactly enough for "#", six digits and the terminator.
  char text[8];
  FormatColor(argb, text);
  return StringParam(text);
}

// Text that ParseColor rejects gives opaque black. The alpha is set to opaque because the text
// form carries none.
std::uint32_t ColorOf(const char* text) {
  int r = 0, g = 0, b = 0;
  ParseColor(text, r, g, b);
  return kOpaqueBlack | (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
         static_cast<std::uint32_t>(b);
}

// A number parameter as a double: ints are converted, anything else is fallback.
double NumberParam(const WhiteBoardDataAction& action, unsigned index, double fallback) {
  if (index >= action.getParamsCount()) return fallback;
  const auto& p = action.getParamsAt(index);
  if (p.isDouble()) return p.asDouble();
  if (p.isInt()) return p.asInt();
  return fallback;
}

// A double is not converted here, unlike in NumberParam: it yields the fallback.
int IntParamAt(const WhiteBoardDataAction& action, unsigned index, int fallback) {
  if (index >= action.getParamsCount() || !action.getParamsAt(index).isInt()) return fallback;
  return action.getParamsAt(index).asInt();
}

// Keep-square for a line: it snaps to horizontal or vertical.
void SquareLine(const gfx::PointF& first, float& x, float& y) {
  // From (10,10) to (40,25) the horizontal distance is larger, so y becomes 10. Equal distances
  // also give a horizontal line.
  if (std::fabs(y - first.Y) > std::fabs(x - first.X)) {
    x = first.X;
  } else {
    y = first.Y;
  }
}

// Keep-square for a rectangle or an ellipse: the smaller distance on both axes.
void SquareFigure(const gfx::PointF& first, float& x, float& y) {
  const float dx = std::fabs(x - first.X);
  const float dy = std::fabs(y - first.Y);
  // From (10,10) to (40,25) the distances are 30 and 15, so x is pulled in to 25 and the figure is
  // 15 by 15. The side of the first point on which the figure lies is kept.
  if (dy > dx) {
    y = y > first.Y ? first.Y + dx : first.Y - dx;
  } else {
    x = x < first.X ? first.X - dy : first.X + dy;
  }
}

}  // namespace

// -------------------------------------------------------------------- helpers

void FormatColor(std::uint32_t argb, char out[8]) {
  // The alpha byte is dropped: 0xFFED1941 becomes "#ed1941".
  static const char kHex[] = "0123456789abcdef";
  const unsigned bytes[3] = {(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF};
  out[0] = '#';
  for (int i = 0; i < 3; ++i) {
    out[1 + 2 * i] = kHex[bytes[i] >> 4];
    out[2 + 2 * i] = kHex[bytes[i] & 0xF];
  }
  out[7] = '\0';
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A character that is no hex digit counts as 0 and does not make the colour invalid.
  return 0;
}

void ParseColor(const char* text, int& red, int& green, int& blue) {
  red = green = blue = 0;
  // Anything but "#" and six more characters leaves black. Within that form bad digits count as 0,
  // so "#1g0000" gives red 16.
  if (text == nullptr || text[0] != '#' || std::strlen(text) != 7) return;
  red = HexDigitValue(text[1]) * 16 + HexDigitValue(text[2]);
  green = HexDigitValue(text[3]) * 16 + HexDigitValue(text[4]);
  blue = HexDigitValue(text[5]) * 16 + HexDigitValue(text[6]);
}

// The outputs must hold defaults on entry: a parameter that is missing or of another type leaves
// its output unchanged. An index of -1 means that the action has no such parameter; the point is
// set in any case.
void ReadShapeParams(const WhiteBoardDataAction& action, int widthIndex, int& width, int colorIndex,
                     std::uint32_t& color, int filledIndex, int& filled, gfx::PointF& point) {
  point = gfx::PointF(action.getX(), action.getY());
  const unsigned count = action.getParamsCount();
  // The sign is tested before the cast, or -1 would turn into a huge unsigned index.
  auto present = [&](int index) { return index >= 0 && static_cast<unsigned>(index) < count; };
  if (present(widthIndex) && action.getParamsAt(widthIndex).isInt()) width = action.getParamsAt(widthIndex).asInt();
  if (present(colorIndex) && action.getParamsAt(colorIndex).isString())
    color = ColorOf(action.getParamsAt(colorIndex).asString());
  if (present(filledIndex) && action.getParamsAt(filledIndex).isInt())
    filled = action.getParamsAt(filledIndex).asInt();
}

// ---------------------------------------------------------------- construction

WhiteBoardDataManager::WhiteBoardDataManager(WindowHandleSource panelWindow, ConnectManager* connect,
                                             WindowHandleSource classroomWindow)
    : m_ptrSinkTarget(std::make_shared<SinkTarget>()), m_pConnectManager(connect) {
  // The default sender keeps the plain pointer, so the connection manager must outlive the sends.
  // Without one, sending just reports false.
  m_sender = [connect](const WhiteBoardDataAction& action) {
    return connect != nullptr && connect->sendWhiteBoardData(action);
  };
  m_ptrSinkTarget->manager = this;
  m_ptrNetMsgProc = std::make_shared<CNetMsgProc>(std::move(panelWindow), std::move(classroomWindow));
  // The send queue's callback holds this shared target and not the manager, so a callback that
  // comes late still finds a valid mutex and a null manager.
  std::shared_ptr<SinkTarget> target = m_ptrSinkTarget;
  m_ptrNetMsgSend = std::make_shared<CNetMsgSend>([target](std::shared_ptr<CWhiteBoardCommand> command) {
    // Held for the whole of OnSendCommand, which makes the destructor wait for a command that is
    // being sent.
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->manager != nullptr) target->manager->OnSendCommand(std::move(command));
  });
}

WhiteBoardDataManager::~WhiteBoardDataManager() {
  {
    // Detaching comes first: once this lock has been taken, no callback is inside the manager and
    // later ones do nothing. Then the queues can be let go.
    std::lock_guard<std::mutex> lock(m_ptrSinkTarget->mutex);
    m_ptrSinkTarget->manager = nullptr;
  }
  m_ptrNetMsgSend.reset();
  m_ptrNetMsgProc.reset();
}

void WhiteBoardDataManager::SetActionSender(ActionSender sender) {
  std::lock_guard<std::mutex> lock(m_senderMutex);
  m_sender = std::move(sender);
}

std::string WhiteBoardDataManager::CurrentDocName() {
  std::lock_guard<std::mutex> lock(m_fieldsMutex);
  return m_strCurDocName;
}

std::string WhiteBoardDataManager::CurrentDocAddr() {
  std::lock_guard<std::mutex> lock(m_fieldsMutex);
  return m_strCurDocAddr;
}

int WhiteBoardDataManager::CurrentPageIndex() {
  std::lock_guard<std::mutex> lock(m_fieldsMutex);
  return m_nCurPageIndex;
}

// Keeps mMaxId at or above the ids received, so that a new local stroke gets an unused one: with
// maximum 7 and a received 12, the next local id is 13.
void WhiteBoardDataManager::RaiseMaxId(int id) {
  int old = mMaxId.load();
  while (id > old) {
    // A failed exchange reloads old, and the loop tests again whether the id is still higher. On
    // success old keeps the previous maximum, which is what gets logged.
    if (mMaxId.compare_exchange_weak(old, id)) {
      LogInfo(kModule, "WhiteBoardDataManager actionid=%d, mMaxId=%d", id, old);
      return;
    }
  }
}

// ------------------------------------------------------------------ send side

void WhiteBoardDataManager::SendAction(const WhiteBoardDataAction& action) {
  ActionSender sender;
  {
    // The sender is copied under the lock and called outside it, so a slow send does not block
    // SetActionSender, and a sender may replace itself.
    std::lock_guard<std::mutex> lock(m_senderMutex);
    sender = m_sender;
  }
  if (sender) sender(action);
}

void WhiteBoardDataManager::OnSendCommand(std::shared_ptr<CWhiteBoardCommand> command) {
  if (!command) return;
  switch (command->GetType()) {
    case kCommandShape: {
      auto* shapeCommand = dynamic_cast<CWhiteBoardShapeCommand*>(command.get());
      if (shapeCommand == nullptr || !shapeCommand->m_ptrShape) return;
      CWhiteBoardShape* shape = shapeCommand->m_ptrShape.get();
      const int flag = shapeCommand->m_nCmdFlag;
      // Null for a shape of another class, such as an erase block; the send methods ignore a null
      // shape.
      auto* frame = dynamic_cast<CWhiteBoardShapeFrame*>(shape);
      switch (shape->GetType()) {
        case kShapePen: sendBrush(frame, flag); break;
        case kShapeLine: sendLine(frame, flag); break;
        case kShapeEllipse: sendEllipse(frame, 0, flag); break;
        case kShapeFilledEllipse: sendEllipse(frame, 1, flag); break;
        case kShapeRectangle: sendRectangle(frame, 0, flag); break;
        case kShapeFilledRectangle: sendRectangle(frame, 1, flag); break;
        case kShapeEraser: sendEraser(frame, flag); break;
        case kShapeEraseBlock: sendEraserRectangle(dynamic_cast<CWhiteBoardShapeBlock*>(shape), flag); break;
        // Text is sent whole, so the stage flag is not passed on.
        case kShapeText: sendTexttool(frame); break;
        default: break;
      }
      return;
    }
    case kCommandPicture: {
      auto* pic = dynamic_cast<CWhiteBoardPicCommand*>(command.get());
      if (pic == nullptr) return;
      switch (pic->m_nSubType) {
        case 1:
        case 2:
          // The blank board and the no-document state are sent without an address; a courseware
          // page below adds one.
          sendSlides(pic->m_strDocName, pic->m_nPageCount, pic->m_nPageIndex, pic->m_bFlag, nullptr,
                     pic->m_dAspectRatio);
          break;
        case 3:
          sendSlides(pic->m_strDocName, pic->m_nPageCount, pic->m_nPageIndex, pic->m_bFlag, pic->m_strAddr.c_str(),
                     pic->m_dAspectRatio);
          break;
        case 4: sendScrollSlide(pic->m_dScrollPos); break;
        default: break;
      }
      return;
    }
    default:
      return;
  }
}

// Sends one stage of a stroke. A start becomes two actions: a named one with the first point and
// the parameters, then an unnamed one with the second point. Later stages are unnamed and carry
// the second point alone, so the receiver ties them together by id.
void WhiteBoardDataManager::SendStroke(const char* name, const std::vector<WhiteBoardDataAction::Param>& params,
                                       float x1, float y1, float x2, float y2, int cmdFlag, int& currentId) {
  switch (cmdFlag) {
    case CMD_FLAG_START: {
      // fetch_add returns the old maximum, so adding 1 gives the value just reserved, even while
      // received ids raise it on another thread.
      const int id = mMaxId.fetch_add(1) + 1;
      // Kept per tool, so that the middle and end stages reuse the id of their start.
      currentId = id;
      WhiteBoardDataAction first(x1, y1, id, name, false);
      for (const auto& p : params) first.addParam(p);
      SendAction(first);
      SendAction(WhiteBoardDataAction(x2, y2, id, "", false));
      return;
    }
    case CMD_FLAG_MIDDLE:
      SendAction(WhiteBoardDataAction(x2, y2, currentId, "", false));
      return;
    case CMD_FLAG_END:
      SendAction(WhiteBoardDataAction(x2, y2, currentId, "", true));
      return;
    default:
      return;
  }
}

void WhiteBoardDataManager::sendBrush(const CWhiteBoardShapeFrame* s, int cmdFlag) {
  if (s == nullptr) return;
  // The order of the parameters is the protocol: onStrokeAction reads the width at 0 and the
  // colour at 1.
  SendStroke("brush", {IntParam(TruncateToInt(s->m_fPenWidth)), ColorParam(s->m_dwColor)}, s->m_fX1, s->m_fY1,
             s->m_fX2, s->m_fY2, cmdFlag, m_nBrushId);
}

void WhiteBoardDataManager::sendLine(const CWhiteBoardShapeFrame* s, int cmdFlag) {
  if (s == nullptr) return;
  // The last parameter is the keep-square switch that onFigureAction reads at index 2. It goes out
  // as 0, so the receiver uses the points as they are.
  SendStroke("line", {IntParam(TruncateToInt(s->m_fPenWidth)), ColorParam(s->m_dwColor), IntParam(0)}, s->m_fX1,
             s->m_fY1, s->m_fX2, s->m_fY2, cmdFlag, m_nLineId);
}

void WhiteBoardDataManager::sendEllipse(const CWhiteBoardShapeFrame* s, int filled, int cmdFlag) {
  if (s == nullptr) return;
  SendStroke("ellipse",
             {IntParam(TruncateToInt(s->m_fPenWidth)), IntParam(filled), ColorParam(s->m_dwColor), IntParam(0)},
             s->m_fX1, s->m_fY1, s->m_fX2, s->m_fY2, cmdFlag, m_nEllipseId);
}

void WhiteBoardDataManager::sendRectangle(const CWhiteBoardShapeFrame* s, int filled, int cmdFlag) {
  if (s == nullptr) return;
  SendStroke("rectangle",
             {IntParam(TruncateToInt(s->m_fPenWidth)), IntParam(filled), ColorParam(s->m_dwColor), IntParam(0)},
             s->m_fX1, s->m_fY1, s->m_fX2, s->m_fY2, cmdFlag, m_nRectangleId);
}

void WhiteBoardDataManager::sendEraser(const CWhiteBoardShapeFrame* s, int cmdFlag) {
  if (s == nullptr) return;
  // An eraser has no colour to send; the receiver uses opaque black for it.
  SendStroke("eraser", {IntParam(TruncateToInt(s->m_fPenWidth))}, s->m_fX1, s->m_fY1, s->m_fX2, s->m_fY2, cmdFlag,
             m_nEraserId);
}

void WhiteBoardDataManager::sendEraserRectangle(const CWhiteBoardShapeBlock* b, int cmdFlag) {
  if (b == nullptr) return;
  SendStroke("eraserrectangle", {IntParam(kEraseBlockParam)}, b->m_fX1, b->m_fY1, b->m_fX2, b->m_fY2, cmdFlag,
             m_nEraseBlockId);
}

void WhiteBoardDataManager::sendTexttool(const CWhiteBoardShapeFrame* s) {
  if (s == nullptr) return;
  const int id = mMaxId.fetch_add(1) + 1;
  // Raw text: the service library's writer escapes it for JSON.
  const std::string text = AnsiToUtf8(WideToAnsi(s->m_strText).c_str());
  // The text is complete in one action: it takes an id of its own and is marked as ended at once.
  WhiteBoardDataAction action(s->m_fX1, s->m_fY1, id, "texttool", true);
  action.addParam(IntParam(TruncateToInt(s->m_fPenWidth)));
  action.addParam(ColorParam(s->m_dwColor));
  action.setTexttoolText(text.c_str());
  SendAction(action);
}

// Announces the document if needed, then the page. Turning pages within one document sends a
// switch alone; a new name or force puts a load in front of it.
void WhiteBoardDataManager::sendSlides(const std::string& docName, int pageCount, int pageIndex, bool force,
                                       const char* address, double aspectRatio) {
  bool load = false;
  {
    std::lock_guard<std::mutex> lock(m_fieldsMutex);
    // The test and the update share one lock, because the receive side also changes the current
    // document.
    load = docName != m_strCurDocName || force;
    if (load) m_strCurDocName = docName;
  }
  if (load) {
    WhiteBoardDataAction action(0, 0, -1, "!load-slides", true);
    // onSlideAction reads these by position: name, page count, aspect ratio, then the optional
    // address.
    action.addParam(StringParam(docName.c_str()));
    action.addParam(IntParam(pageCount));
    action.addParam(DoubleParam(aspectRatio));
    if (address != nullptr) action.addParam(StringParam(address));
    SendAction(action);
  }
  // With no document there is no page to switch to, so the current page index stays as it was.
  if (docName == kNoDocumentName) return;
  // The service names pages by address and not by position. Without a connection manager the
  // position is sent as it is; the receive side mirrors both cases.
  const int addr = m_pConnectManager != nullptr ? m_pConnectManager->getSlidAddrByPos(docName.c_str(), pageIndex)
                                                : pageIndex;
  WhiteBoardDataAction action(0, 0, -1, "!switch-slide", true);
  action.addParam(IntParam(addr));
  SendAction(action);
  // Taken after the send, so the lock is not held while the action goes out.
  std::lock_guard<std::mutex> lock(m_fieldsMutex);
  m_nCurPageIndex = pageIndex;
}

void WhiteBoardDataManager::sendScrollSlide(double scrollPos) {
  WhiteBoardDataAction action(0, 0, -1, "!scroll-slide", true);
  action.addParam(DoubleParam(scrollPos));
  SendAction(action);
}

// --------------------------------------------------------------- receive side

int WhiteBoardDataManager::GetActionType(const char* name) {
  if (name == nullptr) return kActionNone;
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {{"line", kActionLine},
                {"rectangle", kActionRectangle},
                {"brush", kActionBrush},
                {"ellipse", kActionEllipse},
                {"eraserrectangle", kActionEraseRegion},
                {"eraser", kActionErasePoint},
                {"!load-slides", kActionLoadSlides},
                {"!switch-slide", kActionSwitchSlide},
                {"!scroll-slide", kActionScrollSlide},
                {"texttool", kActionText}};
  for (const auto& t : kTypes)
    if (std::strcmp(name, t.name) == 0) return t.type;
  return kActionNone;
}

void WhiteBoardDataManager::onWhiteBoardDataRec(const WhiteBoardDataAction& action) {
  // Held until the action is fully handled, so live actions and catch-up lists never interleave.
  std::lock_guard<std::mutex> lock(m_recvMutex);
  RaiseMaxId(action.getActionId());
  Dispatch(action, false);
}

// Handles the list as a catch-up: finished figures go into documents held here, and the panel
// hears of them after the last action. An empty list does nothing.
void WhiteBoardDataManager::onWhiteBoardDataRec(const std::vector<WhiteBoardDataAction>& actions) {
  std::lock_guard<std::mutex> lock(m_recvMutex);
  const size_t count = actions.size();
  for (size_t i = 0; i < count; ++i) {
    // A list of two or more replaces the receive state; a single action is added to what is
    // already there.
    if (i == 0 && count >= 2) ClearLocked();
    RaiseMaxId(actions[i].getActionId());
    Dispatch(actions[i], true);
    if (i + 1 == count) {
      // The documents are queued before the resumed strokes, so that the strokes arrive after the
      // pages they belong to.
      FlushSlideCommands();
      ResumeOpenStrokes(actions);
    }
  }
}

void WhiteBoardDataManager::ResumeOpenStrokes(const std::vector<WhiteBoardDataAction>& actions) {
  // A pen or eraser stroke the list ends in the middle of is drawn by the
  // panel only from a live start: without one its remaining points, which
  // come live, would have nothing to join, and the whole stroke would be lost.
  std::set<int> resumed;
  for (const WhiteBoardDataAction& action : actions) {
    const int type = GetActionType(action.getActionName());
    if (type != kActionBrush && type != kActionErasePoint) continue;
    const int id = action.getActionId();
    const ActionPool* open = FindActionPool(id);
    // Finished strokes have lost their pool and drop out here. The insert comes last in the test,
    // so an id is marked as resumed only when it really is, and none is replayed twice.
    if (open == nullptr || open->type != type || open->points->empty() || !resumed.insert(id).second) continue;
    const ActionPool& pool = *open;
    const int kind = pool.type == kActionBrush ? kShapePen : kShapeEraser;
    const std::uint32_t color = kind == kShapePen ? pool.color : kOpaqueBlack;
    const std::vector<gfx::PointF>& points = *pool.points;
    for (size_t k = 0; k < points.size(); ++k) {
      // Points A, B and C give a start from A to A, then middles from A to B and from B to C. The
      // pool is left in place, so the next live point joins on to C.
      const gfx::PointF& from = points[k == 0 ? 0 : k - 1];
      auto shape = std::make_shared<CWhiteBoardShapeFrame>(static_cast<float>(pool.width), kind, color, from.X,
                                                           from.Y, points[k].X, points[k].Y);
      shape->m_nActID = id;
      PushShapeCommand(k == 0 ? CMD_FLAG_START : CMD_FLAG_MIDDLE, shape);
    }
  }
}

void WhiteBoardDataManager::CallHandler(int type, const WhiteBoardDataAction& action, int cmdFlag, bool catchUp) {
  switch (type) {
    case kActionLine: onLineAction(action, cmdFlag, catchUp); break;
    case kActionRectangle: onRectangleAction(action, cmdFlag, catchUp); break;
    case kActionBrush: onBrushAction(action, cmdFlag, catchUp); break;
    case kActionEllipse: onCircleAction(action, cmdFlag, catchUp); break;
    case kActionEraseRegion: onEraseRegionAction(action, cmdFlag, catchUp); break;
    case kActionErasePoint: onErasePointAction(action, cmdFlag, catchUp); break;
    default: break;
  }
}

void WhiteBoardDataManager::Dispatch(const WhiteBoardDataAction& action, bool catchUp) {
  const char* name = action.getActionName();
  const int id = action.getActionId();
  // A name marks the first action of a stroke or a complete command; an empty name continues the
  // stroke with the same id.
  if (name != nullptr && name[0] != '\0') {
    const int type = GetActionType(name);
    switch (type) {
      case kActionLine:
      case kActionRectangle:
      case kActionBrush:
      case kActionEllipse:
      case kActionEraseRegion:
      case kActionErasePoint:
        CallHandler(type, action, CMD_FLAG_START, catchUp);
        // The handler has just created the pool. Its type is recorded here because the unnamed
        // actions that follow carry nothing but the id to find their handler by.
        if (ActionPool* pool = FindActionPool(id)) pool->type = type;
        return;
      case kActionLoadSlides:
      case kActionSwitchSlide:
      case kActionScrollSlide:
        onSlideAction(action, catchUp);
        return;
      case kActionText:
        onTextAction(action, catchUp);
        return;
      default:
        return;
    }
  }
  ActionPool* pool = FindActionPool(id);
  const bool end = action.isEndAction();
  // A continuation whose start was not seen, or whose stroke has already ended, is logged and
  // dropped.
  if (pool == nullptr) {
    LogError(kModule, "%s:line error %d", "WhiteBoardDataManager::onWhiteBoardDataRec", end ? 738 : 765);
    return;
  }
  // A catch-up shows finished figures only: their middles are skipped.
  if (catchUp && !end && pool->type != kActionBrush && pool->type != kActionErasePoint) return;
  CallHandler(pool->type, action, end ? CMD_FLAG_END : CMD_FLAG_MIDDLE, catchUp);
}

void WhiteBoardDataManager::Clear() {
  std::lock_guard<std::mutex> lock(m_recvMutex);
  ClearLocked();
}

void WhiteBoardDataManager::BeginConnection() {
  // Clearing and holding happen under one lock, so no received action can be handled between the
  // two.
  std::lock_guard<std::mutex> lock(m_recvMutex);
  ClearLocked();
  m_ptrNetMsgProc->Hold();
}

void WhiteBoardDataManager::ReleaseWindows() { m_ptrNetMsgProc->Release(); }

// The caller must hold m_recvMutex. The id counter and the id map are reset together, or a new
// document could share an id with an old one. The current document, its page and mMaxId are kept.
void WhiteBoardDataManager::ClearLocked() {
  m_vecSlideCmds.clear();
  m_ptrCatchUpPPT.reset();
  m_nNextDocId = 1;
  m_mapDocIds.clear();
  m_mapActionPools.clear();
}

// The pointer is good until the pool is removed or the state is cleared, and m_recvMutex must be
// held while it is used.
WhiteBoardDataManager::ActionPool* WhiteBoardDataManager::FindActionPool(int actionId) {
  auto it = m_mapActionPools.find(actionId);
  return it == m_mapActionPools.end() ? nullptr : &it->second;
}

void WhiteBoardDataManager::AddToActionPool(int actionId, const gfx::PointF& point) {
  // Indexing creates the pool on the first point; later points of the same id are appended.
  m_mapActionPools[actionId].points->push_back(point);
}

// The first point is the fixed corner of a figure or the start of a line; the caller's point is
// left alone when there is none.
bool WhiteBoardDataManager::GetPoolFirstPoint(int actionId, gfx::PointF& point) {
  ActionPool* pool = FindActionPool(actionId);
  if (pool == nullptr || pool->points->empty()) return false;
  point = pool->points->front();
  return true;
}

void WhiteBoardDataManager::RemoveActionPool(int actionId) { m_mapActionPools.erase(actionId); }

void WhiteBoardDataManager::onLineAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp) {
  onFigureAction(action, cmdFlag, catchUp, kActionLine, "WhiteBoardDataManager::onLineAction", 392, 411);
}

void WhiteBoardDataManager::onRectangleAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp) {
  onFigureAction(action, cmdFlag, catchUp, kActionRectangle, "WhiteBoardDataManager::onRectangleAction", 306, 337);
}

void WhiteBoardDataManager::onCircleAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp) {
  onFigureAction(action, cmdFlag, catchUp, kActionEllipse, "WhiteBoardDataManager::onCircleAction", 517, 549);
}

// Lines, rectangles and ellipses share this path. The start stores the first point and the style;
// middles and the end each combine that first point with their own position, so no points in
// between are kept. The handler name and the two numbers serve the error log.
void WhiteBoardDataManager::onFigureAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp,
                                           int actionType, const char* handler, int middleLine, int endLine) {
  // There is one counter per kind of figure, not per stroke, and a start sets it back to 0.
  int& preview = actionType == kActionLine        ? m_nLinePreview
                 : actionType == kActionRectangle ? m_nRectanglePreview
                                                  : m_nEllipsePreview;
  const int id = action.getActionId();
  if (cmdFlag == CMD_FLAG_START) {
    int width = kDefaultPoolWidth;
    int filled = 0;
    std::uint32_t color = kOpaqueBlack;
    gfx::PointF point;
    int keepSquare = 0;
    if (actionType == kActionLine) {
      // A line has no filled parameter, hence the -1; its colour therefore sits at 1 and not at 2.
      ReadShapeParams(action, 0, width, 1, color, -1, filled, point);
      keepSquare = action.getParamsCount() > 2 ? IntParamAt(action, 2, 0) : 0;
    } else {
      ReadShapeParams(action, 0, width, 2, color, 1, filled, point);
      keepSquare = action.getParamsCount() > 3 ? IntParamAt(action, 3, 0) : 0;
    }
    // This must come before the lookup below, which relies on the pool being there.
    AddToActionPool(id, point);
    ActionPool& pool = *FindActionPool(id);
    pool.width = width;
    pool.color = color;
    pool.keepSquare = keepSquare;
    if (actionType != kActionLine) pool.filled = filled;
    preview = 0;
    return;
  }
  if (cmdFlag != CMD_FLAG_MIDDLE && cmdFlag != CMD_FLAG_END) return;
  const bool end = cmdFlag == CMD_FLAG_END;
  gfx::PointF first;
  if (!GetPoolFirstPoint(id, first)) {
    LogError(kModule, "get getMidePoint error return %s:%d", handler, end ? endLine : middleLine);
    return;
  }
  const ActionPool& pool = *FindActionPool(id);
  float x = action.getX();
  float y = action.getY();
  // The point is corrected here, on arrival, because the sender passes the raw position and just
  // the switch.
  if (pool.keepSquare == 1) {
    if (actionType == kActionLine) {
      SquareLine(first, x, y);
    } else {
      SquareFigure(first, x, y);
    }
  }
  // The service has one name for outlined and filled figures; the stored switch decides which
  // shape the panel gets.
  const int kind = actionType == kActionLine        ? kShapeLine
                   : actionType == kActionRectangle ? (pool.filled ? kShapeFilledRectangle : kShapeRectangle)
                                                    : (pool.filled ? kShapeFilledEllipse : kShapeEllipse);
  if (!end) {
    // Thins out the previews: the first middle is shown, then one in every kPreviewEvery. The
    // skipped ones lose nothing, as the next shape again spans from the first point.
    if (preview % kPreviewEvery == 0)
      EmitShape(kind, pool.color, pool.width, CMD_FLAG_MIDDLE, catchUp, first.X, first.Y, x, y, u"");
    ++preview;
    return;
  }
  // The end is emitted whatever the counter says, so the final figure has the exact last position.
  EmitShape(kind, pool.color, pool.width, CMD_FLAG_END, catchUp, first.X, first.Y, x, y, u"");
  RemoveActionPool(id);
}

// Works like a figure, but with a block shape and no style: the action's parameters are not read
// and the colour is fixed.
void WhiteBoardDataManager::onEraseRegionAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp) {
  const int id = action.getActionId();
  const gfx::PointF point(action.getX(), action.getY());
  if (cmdFlag == CMD_FLAG_START) {
    AddToActionPool(id, point);
    m_nEraseBlockPreview = 0;
    return;
  }
  if (cmdFlag != CMD_FLAG_MIDDLE && cmdFlag != CMD_FLAG_END) return;
  const bool end = cmdFlag == CMD_FLAG_END;
  gfx::PointF first;
  if (!GetPoolFirstPoint(id, first)) {
    LogError(kModule, "get getMidePoint error return %s:%d", "WhiteBoardDataManager::onEraseRegionAction",
             end ? 611 : 603);
    return;
  }
  if (!end) {
    if (m_nEraseBlockPreview % kPreviewEvery == 0)
      EmitEraseBlock(kOpaqueBlack, first, point, CMD_FLAG_MIDDLE, catchUp);
    ++m_nEraseBlockPreview;
    return;
  }
  EmitEraseBlock(kOpaqueBlack, first, point, CMD_FLAG_END, catchUp);
  RemoveActionPool(id);
}

void WhiteBoardDataManager::onBrushAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp) {
  onStrokeAction(action, cmdFlag, catchUp, kShapePen);
}

void WhiteBoardDataManager::onErasePointAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp) {
  onStrokeAction(action, cmdFlag, catchUp, kShapeEraser);
}

// Pen and eraser share this path. Live, each point is pushed as a segment from the one before it;
// in a catch-up the points are just collected, and the end turns them into one shape.
void WhiteBoardDataManager::onStrokeAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp, int kind) {
  const bool pen = kind == kShapePen;
  const int id = action.getActionId();
  const gfx::PointF point(action.getX(), action.getY());
  auto segment = [&](const ActionPool& pool, const gfx::PointF& from, int flag) {
    auto shape = std::make_shared<CWhiteBoardShapeFrame>(static_cast<float>(pool.width), kind,
                                                         pen ? pool.color : kOpaqueBlack, from.X, from.Y, point.X,
                                                         point.Y);
    // The action id goes with the segment, as separate segments would otherwise not show which
    // stroke they belong to.
    shape->m_nActID = id;
    PushShapeCommand(flag, shape);
  };
  if (cmdFlag == CMD_FLAG_START) {
    if (pen) LogInfo(kModule, " WhiteBoardDataManager::onBrushAction CMD_FLAG_START");
    int width = kDefaultPoolWidth;
    int unused = 0;
    std::uint32_t color = kOpaqueBlack;
    gfx::PointF at;
    // The eraser passes -1 for the colour, since its width is its one parameter.
    ReadShapeParams(action, 0, width, pen ? 1 : -1, color, -1, unused, at);
    AddToActionPool(id, point);
    ActionPool& pool = *FindActionPool(id);
    pool.width = width;
    if (pen) pool.color = color;
    // A live start is a segment of no length at the first point.
    if (!catchUp) segment(pool, point, CMD_FLAG_START);
    return;
  }
  if (cmdFlag != CMD_FLAG_MIDDLE && cmdFlag != CMD_FLAG_END) return;
  const bool end = cmdFlag == CMD_FLAG_END;
  if (end && pen) LogInfo(kModule, " WhiteBoardDataManager::onBrushAction CMD_FLAG_END");
  ActionPool* pool = FindActionPool(id);
  if (pool == nullptr) {
    if (!pen) {
      LogError(kModule, "onErasePointAction CMD_FLAG_MIDDLE pActionPool = NULL return");
    } else if (end) {
      LogError(kModule, "onBrushAction CMD_FLAG_END pActionPool = NULL return");
    } else {
      LogError(kModule, "onBrushAction CMD_FLAG_MIDDLE pActionPool = NULL return");
    }
    return;
  }
  // Taken before the new point is added, or the segment would start and end at that point. It is a
  // copy because adding to the list may move its elements.
  const gfx::PointF last = pool->points->empty() ? point : pool->points->back();
  pool->points->push_back(point);
  if (!catchUp) {
    segment(*pool, last, end ? CMD_FLAG_END : CMD_FLAG_MIDDLE);
  } else if (end) {
    // The new point is already in the list, so the shape holds the whole stroke including its end.
    auto shape = std::make_shared<CWhiteBoardShapeFrame>(static_cast<float>(pool->width), kind,
                                                         pen ? pool->color : kOpaqueBlack, last.X, last.Y, point.X,
                                                         point.Y, *pool->points);
    // Before a document has been loaded there is no page to hold the stroke, and it is dropped.
    if (m_ptrCatchUpPPT) m_ptrCatchUpPPT->AddShapeToCurPage(shape);
  }
  if (end) RemoveActionPool(id);
}

void WhiteBoardDataManager::onTextAction(const WhiteBoardDataAction& action, bool catchUp) {
  std::u16string text;
  AnsiToWideStr(Utf8ToAnsi(action.getTexttoolText()), text);
  int size = kDefaultTextSize;
  int unused = 0;
  std::uint32_t color = kOpaqueBlack;
  gfx::PointF point;
  ReadShapeParams(action, 0, size, 1, color, -1, unused, point);
  // Text needs no pool: it arrives complete and is emitted as an end. The text size travels in the
  // width argument, and both points are the same because EmitShape uses just the first for text.
  EmitShape(kShapeText, color, size, CMD_FLAG_END, catchUp, point.X, point.Y, point.X, point.Y, text);
}

// The fork between live and catch-up for figures and text: live shapes go to the panel's queue
// with their stage, while in a catch-up they are added to the current page of the document being
// built, where the stage has no meaning.
void WhiteBoardDataManager::EmitShape(int kind, std::uint32_t color, int width, int cmdFlag, bool catchUp, float x1,
                                      float y1, float x2, float y2, const std::u16string& text) {
  std::shared_ptr<CWhiteBoardShape> shape;
  if (kind == kShapeText) {
    shape = std::make_shared<CWhiteBoardShapeFrame>(static_cast<float>(width), kind, color, x1, y1, text);
  } else {
    shape = std::make_shared<CWhiteBoardShapeFrame>(static_cast<float>(width), kind, color, x1, y1, x2, y2);
  }
  if (catchUp) {
    if (m_ptrCatchUpPPT) m_ptrCatchUpPPT->AddShapeToCurPage(shape);
    return;
  }
  PushShapeCommand(cmdFlag, shape);
}

void WhiteBoardDataManager::EmitEraseBlock(std::uint32_t color, const gfx::PointF& first, const gfx::PointF& second,
                                           int cmdFlag, bool catchUp) {
  // A block is a class of its own, so it cannot go through EmitShape, but it takes the same two
  // ways.
  auto block = std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, color, first, second);
  if (catchUp) {
    if (m_ptrCatchUpPPT) m_ptrCatchUpPPT->AddShapeToCurPage(block);
    return;
  }
  PushShapeCommand(cmdFlag, block);
}

// The caller must hold m_recvMutex, because looking up the document id may add a new one.
void WhiteBoardDataManager::PushShapeCommand(int cmdFlag, const std::shared_ptr<CWhiteBoardShape>& shape) {
  std::string docName;
  int pageIndex = 0;
  {
    // Name and page are read under one lock, so the pair fits together even while the send side
    // changes them.
    std::lock_guard<std::mutex> lock(m_fieldsMutex);
    docName = m_strCurDocName;
    pageIndex = m_nCurPageIndex;
  }
  const int docId = DocumentIdLocked(docName);
  m_ptrNetMsgProc->PushCommand(std::make_shared<CWhiteBoardShapeCommand>(cmdFlag, shape, docName, docId, pageIndex));
}

// --------------------------------------------------------------------- slides

int WhiteBoardDataManager::GetDocumentId(const std::string& name) {
  // For callers that do not hold m_recvMutex. Code on the receive path must use DocumentIdLocked,
  // as locking the same mutex twice would deadlock.
  std::lock_guard<std::mutex> lock(m_recvMutex);
  return DocumentIdLocked(name);
}

// Two names have fixed ids; the others are numbered from 1 in the order they are first seen. The
// first courseware name gets 1, the next 2, and the first still gets 1 when asked again, until the
// state is cleared.
int WhiteBoardDataManager::DocumentIdLocked(const std::string& name) {
  if (name == kNoDocumentName) return kNoDocumentId;
  if (name == kDraftboardName) return kDraftboardId;
  auto it = m_mapDocIds.find(name);
  if (it != m_mapDocIds.end()) return it->second;
  const int id = m_nNextDocId++;
  m_mapDocIds.emplace(name, id);
  return id;
}

// A load records the document, and the switch that follows shows a page of it. A live load
// therefore pushes nothing by itself, except for the no-document state, which gets no command from
// a switch.
void WhiteBoardDataManager::onSlideAction(const WhiteBoardDataAction& action, bool catchUp) {
  const int type = GetActionType(action.getActionName());
  if (type == kActionLoadSlides) {
    // Without a name there is nothing to load.
    if (action.getParamsCount() < 1 || !action.getParamsAt(0).isString()) return;
    const std::string name = action.getParamsAt(0).asString();
    // These values are remembered because switch and scroll actions do not carry them, while the
    // commands made from them need them.
    m_nLastPageCount = IntParamAt(action, 1, 0);
    m_dLastAspectRatio = NumberParam(action, 2, kDefaultAspectRatio);
    std::string address;
    if (action.getParamsCount() >= 4 && action.getParamsAt(3).isString()) address = action.getParamsAt(3).asString();
    {
      std::lock_guard<std::mutex> lock(m_fieldsMutex);
      // Name, address and page change under one lock, so nobody sees the new document with the old
      // page.
      m_strCurDocName = name;
      m_strCurDocAddr = address;
      m_nCurPageIndex = 0;
    }
    if (catchUp) {
      BufferSlideCommand(name, address);
    } else if (name == kNoDocumentName) {
      m_ptrNetMsgProc->PushCommand(std::make_shared<CWhiteBoardPicCommand>(
          2, kNoDocumentName, "Null", kNoDocumentId, m_nLastPageCount, 0, 0.0, m_dLastAspectRatio));
    }
    return;
  }

  const std::string name = CurrentDocName();
  // A switch or scroll that comes before any load has no document to act on.
  if (name.empty()) return;

  if (type == kActionSwitchSlide) {
    int page = 0;
    if (action.getParamsCount() > 0 && action.getParamsAt(0).isInt()) {
      const int addr = action.getParamsAt(0).asInt();
      // Turns the service's address back into a page position, the reverse of what sendSlides
      // does. Without a usable parameter the page stays 0.
      page = m_pConnectManager != nullptr ? m_pConnectManager->getSlidPosByAddr(name.c_str(), addr) : addr;
    }
    std::string address;
    {
      std::lock_guard<std::mutex> lock(m_fieldsMutex);
      m_nCurPageIndex = page;
      address = m_strCurDocAddr;
    }
    std::shared_ptr<CWhiteBoardPicCommand> command;
    if (name == kDraftboardName) {
      // The blank board has no address of its own; its name fills that place.
      command = std::make_shared<CWhiteBoardPicCommand>(1, kDraftboardName, kDraftboardName, kDraftboardId,
                                                        m_nLastPageCount, page, 0.0, m_dLastAspectRatio);
    } else if (name == kNoDocumentName) {
      return;
    } else {
      command = std::make_shared<CWhiteBoardPicCommand>(3, name, address, DocumentIdLocked(name), m_nLastPageCount,
                                                        page, 0.0, m_dLastAspectRatio);
    }
    if (!catchUp) {
      m_ptrNetMsgProc->PushCommand(command);
    } else if (m_ptrCatchUpPPT) {
      // Going back to a page already built just makes it current, so the figures drawn on it are
      // kept; a new page is created first.
      if (m_ptrCatchUpPPT->HasPage(page)) {
        m_ptrCatchUpPPT->m_nCurPageIndex = page;
      } else if (name == kDraftboardName) {
        m_ptrCatchUpPPT->AppendPage(page);
      } else {
        m_ptrCatchUpPPT->AddPage(page);
      }
    }
    return;
  }

  if (type == kActionScrollSlide) {
    const double position = NumberParam(action, 0, 0.0);
    LogInfo(kModule, "received scrollPos=%f.", position);
    if (!catchUp) {
      m_ptrNetMsgProc->PushCommand(std::make_shared<CWhiteBoardPicCommand>(
          4, name, DocumentIdLocked(name), m_nLastPageCount, CurrentPageIndex(), position, m_dLastAspectRatio, false));
    } else if (m_ptrCatchUpPPT) {
      // In a catch-up the scroll is stored with the page and not sent as a command.
      m_ptrCatchUpPPT->SetCurPageScroll(position);
    }
  }
}

void WhiteBoardDataManager::BufferSlideCommand(const std::string& docName, const std::string& address) {
  for (const auto& command : m_vecSlideCmds) {
    // A document loaded again in the same list is continued, not started over: its pages and
    // figures stay, and the page count is updated.
    if (command->m_ptrPPT->GetName() == docName) {
      m_ptrCatchUpPPT = command->m_ptrPPT;
      m_ptrCatchUpPPT->m_nPageCount = m_nLastPageCount;
      return;
    }
  }
  const int kind = docName == kDraftboardName ? 1 : docName == kNoDocumentName ? 2 : 3;
  // The blank board starts with a count of 0, and its pages are added as switches name them.
  auto command = std::make_shared<CWhiteBoardSlideCmd>(kind, docName, address, DocumentIdLocked(docName),
                                                       kind == 1 ? 0 : m_nLastPageCount, m_dLastAspectRatio);
  // The board before any document has one page, which no page switch names:
  // without it the figures drawn there would have nowhere to go.
  if (kind == 2) command->m_ptrPPT->AddPage(0);
  m_vecSlideCmds.push_back(command);
  // The command and this pointer share one document, so figures added later end up in the buffered
  // command.
  m_ptrCatchUpPPT = command->m_ptrPPT;
}

// Hands the finished documents to the panel's queue, marking the one whose name is current, and
// empties the buffer. The caller must hold m_recvMutex.
void WhiteBoardDataManager::FlushSlideCommands() {
  const std::string current = CurrentDocName();
  std::shared_ptr<CWhiteBoardSlideCmd> draftboard;
  const size_t count = m_vecSlideCmds.size();
  for (const auto& command : m_vecSlideCmds) {
    const std::string name = command->m_ptrPPT->GetName();
    // The no-document entry is dropped when more than two are buffered: next to the blank board
    // alone it is still sent, with a third document it is not.
    if (name == kNoDocumentName && count > 2) continue;
    command->m_bIsCurrent = name == current;
    if (name == kDraftboardName) {
      // The blank board is set aside here and queued after the other documents.
      draftboard = command;
      continue;
    }
    // Without a connection manager to ask, a document counts as visible.
    command->m_ptrPPT->m_bVisible =
        m_pConnectManager != nullptr ? m_pConnectManager->isSlideVisible(name.c_str()) : true;
    m_ptrNetMsgProc->PushCommand(command);
  }
  if (draftboard) m_ptrNetMsgProc->PushCommand(draftboard);
  m_vecSlideCmds.clear();
}
