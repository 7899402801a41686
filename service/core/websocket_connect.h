#pragma once
// The lesson's signalling channel: engine.io protocol 3 with socket.io events
// over one TLS WebSocket. It opens the socket, keeps it alive, probes for the
// lesson's start, decodes every received event into its message object and
// lends it to the listener. It never reconnects by itself: each loss reaches
// the listener (at once, then every second) and the listener decides.
//
// What the user drew or typed ("whiteboard data", "chat message") is kept
// until the server has shown that it got it (the answer to a ping sent after
// it), so a link given up with such frames in it loses none: on the next
// connection, once the catch-up lists have arrived, the frames the server does
// not hold go out again and the listener sees them again as slot 8 and 2, as
// they were before the catch-up rebuilt its views.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat_nodes.h"
#include "device_nodes.h"
#include "lesson_list_nodes.h"
#include "lesson_state_nodes.h"
#include "lmws_export.h"
#include "webrtc_nodes.h"
#include "whiteboard_data_action.h"
#include "work_queue.h"

namespace websocketpp {
using connection_hdl = std::weak_ptr<void>;
}

// Threads: the transport's I/O thread runs every socket handler; the message
// thread (mMsgQueue) decodes frames and calls the listener in arrival order;
// the keep-alive thread pings, probes and repeats loss reports. Senders may
// call from any thread. When the frames waiting for the message thread pass
// kMaxQueuedFrameBytes, the I/O thread stops reading the socket (TCP then
// holds the server back) until the listener has brought them down to half.
class WebSocketConnect {
public:
    // The receiver of the channel's events. Every operation has an empty body,
    // so an implementer overrides only what it uses. Message objects are lent
    // for the call only. The library never deletes a listener.
    class WebSockectListener {
    public:
        virtual void onConnected() {}                                            // 0
        virtual void onDisconnected(int) {}                                      // 1
        virtual void onChatMessage(const MessageNode&) {}                        // 2
        virtual void onChatMessageList(const ChatMsgList&) {}                    // 3
        virtual void onUserDisconnect(const ConnectOfUserInfoNode&) {}           // 4
        virtual void onUserConnect(const ConnectOfUserInfoNode&) {}              // 5
        virtual void onUserLeaveRoom(const RoomOfUserInfoNode&) {}               // 6
        virtual void onUnknownEvent(const RoomOfUserInfoNode&) {}                // 7
        virtual void onWhiteBoardData(const WhiteBoardDataAction&) {}            // 8
        virtual void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>&) {}  // 9
        virtual void onWhiteBoardCatchUpBegin() {}                               // 10
        virtual void onVoiceFile(const char*, int, double) {}                    // 11
        virtual void onVideoFile(const char*, int, double, const int&, const int&) {}  // 12
        virtual void onLessonStart(int64_t) {}                                   // 13
        virtual void onLessonStartTimeout(int) {}                                // 14
        virtual void onLessonEnd() {}                                            // 15
        virtual void onImageReceiver(const ImageReceiverNode&) {}                // 16
        virtual void onUpdateDevice(const UpdateDeviceNode&) {}                  // 17
        virtual void onAudioChannel(const AudioChannelNode&) {}                  // 18
        virtual void onWebRTCMessage(const WebRTCMessageNode&) {}                // 19
        virtual void onWebRTCJoin(const WebRTCJoin&) {}                          // 20
        virtual void onWebRTCUserJoinRoom(const WebRTCUserJoinRoom&) {}          // 21
        virtual void onWebRTCUserLeaveRoom(const WebRTCUserJoinRoom&) {}         // 22
        virtual void onTurnServers(const TurnServers&) {}                        // 23
        virtual void onStunServers(const STurnServers&) {}                       // 24
        virtual void onGoDebugLesson(const char*) {}                             // 25
        virtual void onCheckRecord() {}                                          // 26
        virtual void onStartRecord(int64_t) {}                                   // 27
        virtual void onUserKicked(const RemoteLogin&) {}                         // 28
        virtual void onConnectType(const char*) {}                               // 29
    };

    // One received frame on its way to the message thread.
    class MsgHandleWorkItem : public WorkItem {
    public:
        // serial: the connection the frame came on (0: none, a local text).
        MsgHandleWorkItem(std::string msg, WebSocketConnect* owner, unsigned serial = 0)
            : mMsg(std::move(msg)), mOwner(owner), mSerial(serial) {}
        void run() override { mOwner->handleFrame(mMsg, mSerial); }

    private:
        std::string mMsg;
        WebSocketConnect* mOwner;
        unsigned mSerial;
    };

    // Socket states.
    enum : int {
        kNotConnected = 0,
        kConnecting = 1,
        kOpen = 2,
        kClosing = 3,
        kClosed = 4,
    };

    static constexpr int kDefaultPingIntervalMs = 25000;
    static constexpr int kDefaultPingTimeoutMs = 20000;
    // A handshake period above this (or not positive) is replaced by the default.
    static constexpr int kMaxHandshakePeriodMs = 10 * 60 * 1000;
    static constexpr std::chrono::milliseconds kKeepAliveTick{100};
    // Periods of the keep-alive thread, in ticks.
    static constexpr unsigned kProbeEveryTicks = 10;
    static constexpr unsigned kLossReportEveryTicks = 10;
    // The probe sends 431[] at open and then one frame a period up to 441[].
    static constexpr int kFirstProbeCount = 431;
    static constexpr int kProbeCountEnd = 442;
    // A normal close waits this long for the server's answer at shut-down.
    static constexpr std::chrono::milliseconds kShutdownCloseGrace{1000};
    // Received frames waiting for the listener (their text plus what a queued
    // frame costs beside it) past this stop the reading of the socket; it
    // resumes once the listener has brought them down to half. Nothing is dropped.
    static constexpr size_t kMaxQueuedFrameBytes = size_t(64) << 20;
    static constexpr size_t kQueuedFrameOverheadBytes = 128;
    // An open socket is checked with a ping of its own this often and given up
    // when nothing at all arrives within the answer deadline after one: a
    // silent link is noticed within seconds, not at the handshake's window.
    static constexpr std::chrono::milliseconds kLinkCheckPeriod{1000};
    static constexpr std::chrono::milliseconds kLinkAnswerDeadline{3000};
    // Kept user frames past this are refused (-1): a link down for very long
    // must not take all memory.
    static constexpr size_t kMaxKeptBytes = size_t(16) << 20;

    WebSocketConnect();
    ~WebSocketConnect();
    WebSocketConnect(const WebSocketConnect&) = delete;
    WebSocketConnect& operator=(const WebSocketConnect&) = delete;

    // 0 started, -1 the address cannot be used (scheme other than wss/ws,
    // malformed, or shut down), -2 a connection is already connecting or open.
    int startConnect(const std::string& url, bool isReconnect, std::string lessonUid);
    // Stops the keep-alive thread and closes the open socket with 1000.
    // 0 close started, -1 nothing open (a pending connect is abandoned), -2 refused.
    int close();
    // 0 when the frame was handed to the socket, -1 otherwise. A
    // "whiteboard data" or "chat message" frame is also 0 when it is kept
    // for the next connection of the lesson (between startConnect and close).
    int sendMessage(const std::string& text);
    // The "chat message" event; values are JSON-escaped.
    int sendChatMessage(const LoadBaseInfo& user, const std::string& mobile,
                         const std::string& text);
    // Decodes one received frame and calls the listener.
    void handleMessage(const std::string& frame);
    // The event id of the first quoted name of text; -1 when there is none or
    // it is not an event of this channel.
    static int getEventId(const std::string& text);

    // Ends every thread of this object; senders then get -1. Idempotent.
    void shutdown();

    int connectStatus() const { return mConnectStatus.load(); }
    void setListener(WebSockectListener* listener) { mListener.store(listener); }
    WebSockectListener* listener() const { return mListener.load(); }
    void setPingInterval(int milliseconds) { mPingInterval.store(milliseconds); }
    int pingInterval() const { return mPingInterval.load(); }
    void setPingTimeout(int milliseconds) { mPingTimeout.store(milliseconds); }
    int pingTimeout() const { return mPingTimeout.load(); }
    // The mobile of the signed-in user: its lines in the chat catch-up are its own.
    void setOwnMobile(const std::string& mobile);
    // True between startConnect and close: user frames are kept while the
    // link is down.
    bool keepsUserFrames() const;
    // True once a socket of this lesson has opened (reset by a lesson change).
    bool hasBeenOpen() const { return mbHasBeenOpen.load(); }
    // User frames not yet known to be at the server (sent or waiting).
    size_t keptFrameCount() const;
    // The handshake's periods; one that is not positive or over
    // kMaxHandshakePeriodMs is replaced by its default, with a log line.
    void setHandshakePeriods(int pingInterval, int pingTimeout);
    bool isKeepAliveRunning() const { return mbKeepAlive.load(); }
    bool isShutDown() const { return mShutDown.load(); }
    std::string connectLessonUid() const;
    // Time between two loss reports.
    std::chrono::milliseconds lossReportPeriod() const;

    // Received frames waiting for the listener, in the bytes the limit counts;
    // the most there has been; whether reading is stopped because of them.
    size_t receiveQueueBytes() const;
    size_t receiveQueuePeakBytes() const;
    bool isReadingPaused() const;

private:
    // Tests lower the receive limit, shorten or hand-drive the keep-alive
    // tick, change the link check and forget the last ended lesson
    // (websocket_connect_testing.h).
    friend struct WebSocketConnectTesting;
    // The lesson uid whose end was last reported, for the whole process
    // (exported for the tests of the library's users).
    struct LastLesson {
        std::mutex mutex;
        std::string uid;
    };
    LMWS_API static LastLesson& lastLesson();
    struct Transport;
    class CountedFrameItem;

    void onOpen(unsigned serial);
    void onClose(unsigned serial);
    void onFail(unsigned serial);
    // On the I/O thread; true when reading must stop now.
    bool onMessage(unsigned serial, std::string payload);
    // A counted frame left the queue (handled or dropped).
    void frameDone(size_t cost);
    // On the I/O thread: reading of the paused connection goes on, when the
    // queue is down to half or force is set (a close needs the server's answer).
    void resumeReading(bool force);
    void forgetPausedConnection(unsigned serial);
    void getLessonStart();
    // Sends an engine.io ping and notes which kept frames its answer confirms.
    void sendPing();
    void keepAliveLoop();
    void stopKeepAlive();
    void reportLoss();
    // Liveness: an open socket that heard no frame for pingInterval +
    // pingTimeout is closed and its loss reported as a server close is.
    void checkLiveness();
    int sendOn(const websocketpp::connection_hdl& hdl, bool secure, const std::string& text);
    static int eventIdOf(std::string_view text);
    void handleFrame(const std::string& frame, unsigned serial);
    void dispatch(int eventId, std::string_view text, WebSockectListener* listener,
                  unsigned serial);

    // ---- Kept user frames ----
    struct KeptFrame {
        std::string frame;
        int eventId = -1;  // 6 whiteboard data, 0 chat message
        // Whiteboard: the action as this library writes it (the catch-up's
        // entries are compared in the same form); chat: the line's text.
        std::string key;
        int actionId = -1;
        bool isEnd = true;
        unsigned serial = 0;  // the connection it went out on; 0 not sent
        // Given while this connection waited for its first pong: its views
        // were rebuilt before it, so it is not given to the listener again.
        unsigned givenOn = 0;
        uint64_t seq = 0;
        bool confirmed = false;
    };
    struct PendingPing {
        unsigned serial;
        uint64_t lastSeq;  // kept frames up to this one were sent before it
    };
    int sendKept(const std::string& text, int eventId);
    static bool makeKept(const std::string& text, int eventId, KeptFrame& kept);
    // The message thread got a pong of connection serial.
    void onPong(unsigned serial);
    void noteWhiteBoardCatchUp(unsigned serial, const std::vector<WhiteBoardDataAction>& actions);
    void noteChatCatchUp(unsigned serial, const ChatMsgList& list);
    // Mutex held: after the first pong of a new connection, the frames its
    // catch-up shows the server lacks go out again; replay gets what the
    // listener is to see again.
    void resendLocked(unsigned serial, std::deque<KeptFrame>& replay);
    void trimLocked();
    bool groupClosedLocked(int actionId) const;

    std::unique_ptr<Transport> mTransport;  // endpoint, its event loop and work guard
    std::thread mIoThread;
    std::thread mKeepAliveThread;
    std::atomic<int> mConnectStatus{kNotConnected};
    std::atomic<bool> mbKeepAlive{false};
    std::atomic<WebSockectListener*> mListener{nullptr};
    std::atomic<bool> mbIsReconnect{false};
    std::atomic<bool> mbNeedGetHistoryData{true};
    std::atomic<int> mPingInterval{kDefaultPingIntervalMs};
    std::atomic<int> mPingTimeout{kDefaultPingTimeoutMs};
    // Steady-clock milliseconds of the open or of the last frame received.
    std::atomic<long long> mLastFrameMs{0};
    std::atomic<bool> mbLessonStarted{false};
    std::atomic<int> mLessonStartCount{kFirstProbeCount};
    std::string mUrl;
    std::string mConnectLessonUid;
    std::unique_ptr<WorkQueue> mMsgQueue;

    // Connections are told apart by serial: events of a connection that was
    // abandoned or replaced change nothing.
    std::atomic<unsigned> mSerial{0};
    // Guards the current connection's handle, mUrl and mConnectLessonUid.
    mutable std::mutex mConnectMutex;
    // Start and stop of the keep-alive thread.
    std::mutex mKeepAliveMutex;
    std::condition_variable mKeepAliveWake;
    std::atomic<bool> mShutDown{false};
    std::atomic<long long> mTickMs{kKeepAliveTick.count()};
    // Ticks since the last probe step and the last loss report.
    std::atomic<unsigned> mProbeTicks{0};
    std::atomic<unsigned> mLossTicks{0};
    // Hand-driven ticks (tests): granted by WebSocketConnectTesting, taken by
    // the keep-alive thread, and acted on once it waits again. Guarded by
    // mKeepAliveMutex.
    std::atomic<bool> mManualTicks{false};
    uint64_t mTicksGranted = 0;
    uint64_t mTicksTaken = 0;
    uint64_t mTicksActed = 0;
    std::condition_variable mTicksActedWake;

    // The receive queue's account. mReadPaused and the paused connection
    // change on the I/O thread only, together with the transport's own flag,
    // so a resume always follows its pause and never starts a second read.
    mutable std::mutex mReceiveMutex;
    size_t mReceiveLimit = kMaxQueuedFrameBytes;
    size_t mQueuedBytes = 0;
    size_t mQueuedPeakBytes = 0;
    bool mReadPaused = false;
    bool mResumePosted = false;
    unsigned mPausedSerial = 0;

    // Kept user frames, in the order they were given (and sent).
    mutable std::mutex mKeptMutex;
    std::deque<KeptFrame> mKept;
    size_t mKeptBytes = 0;
    uint64_t mNextSeq = 1;
    std::deque<PendingPing> mPings;
    bool mKeepUserFrames = false;
    std::string mKeptLessonUid;
    std::string mOwnMobile;
    // The open connection whose first pong is awaited; user frames wait
    // behind the resent ones until then. 0: none.
    unsigned mResendSerial = 0;
    // What the catch-ups of mResendSerial brought.
    bool mWhiteBoardCatchUpSeen = false;
    std::vector<std::string> mCatchUpKeys;
    bool mChatCatchUpSeen = false;
    std::vector<std::string> mCatchUpOwnLines;
    // Own chat lines the server is known to hold.
    size_t mOwnLinesAtServer = 0;
    std::atomic<bool> mbHasBeenOpen{false};
    std::atomic<long long> mLastPingMs{0};
    // Steady-clock milliseconds of the first ping not followed by any frame; 0 none.
    std::atomic<long long> mPingWaitSinceMs{0};
    std::atomic<long long> mLinkCheckPeriodMs{kLinkCheckPeriod.count()};
    std::atomic<long long> mLinkDeadlineMs{kLinkAnswerDeadline.count()};
};
