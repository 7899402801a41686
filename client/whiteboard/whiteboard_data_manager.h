// The whiteboard's data manager: turns commands drawn here into whiteboard
// actions for the peer, and the peer's actions (live, or the catch-up list
// sent when joining) back into commands for the panel and the classroom.
//
// Threads: the send side runs on the send queue's worker; the receive side on
// the service library's message thread and its pool threads, serialised by
// one receive lock. Current document name, address, page index and mMaxId
// are shared by both sides (one lock, and an atomic for mMaxId).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/types.h"
#include "net_msg_queues.h"
#include "power_point.h"
#include "whiteboard_command.h"
#include "whiteboard_data_action.h"
#include "whiteboard_shape.h"

class ConnectManager;

// Action types worked out from the action name.
enum WhiteBoardActionType {
  kActionNone = 0,
  kActionLine = 1,
  kActionRectangle = 2,
  kActionLoadSlides = 3,
  kActionSwitchSlide = 4,
  kActionScrollSlide = 5,
  kActionBrush = 6,
  kActionEllipse = 7,
  kActionEraseRegion = 8,
  kActionErasePoint = 9,
  kActionText = 10,
};

// Defaults of parameters a peer's action leaves out (or gives with the wrong type).
constexpr int kDefaultPoolWidth = 1;
constexpr std::uint32_t kOpaqueBlack = 0xFF000000;
constexpr int kDefaultTextSize = 14;
constexpr double kDefaultAspectRatio = 1.0;
// Every tenth middle action of a dragged figure is shown as a preview.
constexpr int kPreviewEvery = 10;
// The only parameter of "eraserrectangle".
constexpr int kEraseBlockParam = 10;

// '#' and six lowercase hexadecimal digits of the colour's RGB; alpha dropped.
void FormatColor(std::uint32_t argb, char out[8]);
// "#rrggbb" (either case) into its bytes; any other text gives 0, 0, 0.
void ParseColor(const char* text, int& red, int& green, int& blue);
int HexDigitValue(char c);
// Reads the parameters at the given indexes (-1: not read) that are present
// with the right type; absent ones keep what the caller put there. point
// gets the action's position.
void ReadShapeParams(const WhiteBoardDataAction& action, int widthIndex, int& width, int colorIndex,
                     std::uint32_t& color, int filledIndex, int& filled, gfx::PointF& point);

class WhiteBoardDataManager {
 public:
  using ActionSender = std::function<bool(const WhiteBoardDataAction&)>;

  // The shape in progress of one action id.
  struct ActionPool {
    std::shared_ptr<std::vector<gfx::PointF>> points = std::make_shared<std::vector<gfx::PointF>>();
    int width = kDefaultPoolWidth;
    int type = kActionNone;
    int keepSquare = 0;
    int filled = 0;
    std::uint32_t color = kOpaqueBlack;
  };

  // Both queues run from here on. connect may be null (nothing is sent and
  // the slide cache is taken as empty).
  WhiteBoardDataManager(WindowHandleSource panelWindow, ConnectManager* connect,
                        WindowHandleSource classroomWindow);
  ~WhiteBoardDataManager();
  WhiteBoardDataManager(const WhiteBoardDataManager&) = delete;
  WhiteBoardDataManager& operator=(const WhiteBoardDataManager&) = delete;

  std::shared_ptr<CNetMsgSend> GetNetMsgSend() const { return m_ptrNetMsgSend; }
  std::shared_ptr<CNetMsgProc> GetNetMsgProc() const { return m_ptrNetMsgProc; }
  // Where actions go; ConnectManager::sendWhiteBoardData unless replaced.
  void SetActionSender(ActionSender sender);

  // ---- Send side (the send queue's worker) ----
  void OnSendCommand(std::shared_ptr<CWhiteBoardCommand> command);
  void sendBrush(const CWhiteBoardShapeFrame* shape, int cmdFlag);
  void sendLine(const CWhiteBoardShapeFrame* shape, int cmdFlag);
  void sendEllipse(const CWhiteBoardShapeFrame* shape, int filled, int cmdFlag);
  void sendRectangle(const CWhiteBoardShapeFrame* shape, int filled, int cmdFlag);
  void sendEraser(const CWhiteBoardShapeFrame* shape, int cmdFlag);
  void sendEraserRectangle(const CWhiteBoardShapeBlock* block, int cmdFlag);
  void sendTexttool(const CWhiteBoardShapeFrame* shape);
  // address may be null (not sent).
  void sendSlides(const std::string& docName, int pageCount, int pageIndex, bool force, const char* address,
                  double aspectRatio);
  void sendScrollSlide(double scrollPos);

  // ---- Receive side (message thread; any thread, serialised) ----
  void onWhiteBoardDataRec(const WhiteBoardDataAction& action);
  void onWhiteBoardDataRec(const std::vector<WhiteBoardDataAction>& actions);
  // Forgets the catch-up documents, the document ids and every pool.
  void Clear();
  // A new connection, before its first action: clears as above, and what it
  // brings reaches the windows only after ReleaseWindows(), once the windows
  // have reset the board for it. Each call is matched by one release.
  void BeginConnection();
  void ReleaseWindows();

  static int GetActionType(const char* name);
  int GetDocumentId(const std::string& name);

  // Shared slide state.
  std::string CurrentDocName();
  std::string CurrentDocAddr();
  int CurrentPageIndex();
  int MaxId() const { return mMaxId.load(); }

 private:
  void SendAction(const WhiteBoardDataAction& action);
  // A start, middle or end of a two-point shape; start takes a new id.
  void SendStroke(const char* name, const std::vector<WhiteBoardDataAction::Param>& params, float x1, float y1,
                  float x2, float y2, int cmdFlag, int& currentId);
  void RaiseMaxId(int id);

  // Receive side, receive lock held.
  void Dispatch(const WhiteBoardDataAction& action, bool catchUp);
  void CallHandler(int type, const WhiteBoardDataAction& action, int cmdFlag, bool catchUp);
  void ClearLocked();
  void onLineAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp);
  void onRectangleAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp);
  void onCircleAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp);
  void onEraseRegionAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp);
  void onBrushAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp);
  void onErasePointAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp);
  void onTextAction(const WhiteBoardDataAction& action, bool catchUp);
  void onSlideAction(const WhiteBoardDataAction& action, bool catchUp);
  // Line (kind 2), rectangle and ellipse: start, preview and end.
  void onFigureAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp, int actionType,
                      const char* handler, int middleLine, int endLine);
  void onStrokeAction(const WhiteBoardDataAction& action, int cmdFlag, bool catchUp, int kind);

  ActionPool* FindActionPool(int actionId);
  void AddToActionPool(int actionId, const gfx::PointF& point);
  bool GetPoolFirstPoint(int actionId, gfx::PointF& point);
  void RemoveActionPool(int actionId);

  void EmitShape(int kind, std::uint32_t color, int width, int cmdFlag, bool catchUp, float x1, float y1, float x2,
                 float y2, const std::u16string& text);
  void EmitEraseBlock(std::uint32_t color, const gfx::PointF& first, const gfx::PointF& second, int cmdFlag,
                      bool catchUp);
  // A live shape command for the current document and page.
  void PushShapeCommand(int cmdFlag, const std::shared_ptr<CWhiteBoardShape>& shape);

  int DocumentIdLocked(const std::string& name);
  void BufferSlideCommand(const std::string& docName, const std::string& address);
  void FlushSlideCommands();
  // After a catch-up: hands the panel the strokes it left open, as if live.
  void ResumeOpenStrokes(const std::vector<WhiteBoardDataAction>& actions);

  // The send queue's way back here; emptied first when the manager goes, so
  // a queue someone still holds never calls into a gone manager.
  struct SinkTarget {
    std::mutex mutex;
    WhiteBoardDataManager* manager = nullptr;
  };
  std::shared_ptr<SinkTarget> m_ptrSinkTarget;
  std::shared_ptr<CNetMsgProc> m_ptrNetMsgProc;
  std::shared_ptr<CNetMsgSend> m_ptrNetMsgSend;
  ConnectManager* m_pConnectManager;

  std::mutex m_fieldsMutex;  // the three slide-state fields below
  std::string m_strCurDocName;
  std::string m_strCurDocAddr;
  int m_nCurPageIndex = -1;

  std::vector<std::shared_ptr<CWhiteBoardSlideCmd>> m_vecSlideCmds;
  std::atomic<int> mMaxId{-1};
  std::shared_ptr<CPowerPoint> m_ptrCatchUpPPT;
  int m_nNextDocId = 1;
  std::map<std::string, int> m_mapDocIds;
  std::map<int, ActionPool> m_mapActionPools;

  // Receive side only.
  std::mutex m_recvMutex;
  int m_nLinePreview = 0;
  int m_nRectanglePreview = 0;
  int m_nEllipsePreview = 0;
  int m_nEraseBlockPreview = 0;
  int m_nLastPageCount = 0;
  double m_dLastAspectRatio = kDefaultAspectRatio;

  // Send side only: the id of the last start of each kind.
  int m_nBrushId = -1;
  int m_nLineId = -1;
  int m_nEllipseId = -1;
  int m_nRectangleId = -1;
  int m_nEraserId = -1;
  int m_nEraseBlockId = -1;

  std::mutex m_senderMutex;
  ActionSender m_sender;
};
