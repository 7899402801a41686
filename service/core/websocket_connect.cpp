/*
 * Runs the signalling channel over a WebSocket: connecting, sending, keep-alive, and repeating
 * user frames after a lost link. The I/O thread runs the connection handlers, a work queue hands
 * received frames to the listener, and the keep-alive thread pings, probes and repeats loss
 * reports. An attempt carries a serial, and callbacks with an outdated one leave the connection
 * state alone. Whiteboard and chat frames are kept until a pong confirms them; after a reconnect
 * the catch-up lists decide which are sent again. Where two locks nest, mKeptMutex is taken before
 * mConnectMutex.
 */
#include "websocket_connect.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "json_reading.h"
#include "reply_parsers.h"
#include "websocket_log.h"

namespace {

constexpr const char* kModule = "WebSocketConnect";

// The library's own log channels stay off: every event worth a line is
// logged by this file, and per-frame access lines would cost the I/O thread.
struct TlsConfig : public websocketpp::config::asio_tls_client {
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::none;
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::none;
};
struct PlainConfig : public websocketpp::config::asio_client {
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::none;
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::none;
};
using TlsClient = websocketpp::client<TlsConfig>;
using PlainClient = websocketpp::client<PlainConfig>;
using SslContext = boost::asio::ssl::context;

// Ties an event's name on the wire to the number dispatch switches on. Ids 0 and 6 also mark the
// frames that sendMessage keeps.
struct EventName {
    const char* name;
    int id;
};
// The ids have gaps at 5 and 19. Names are compared whole, so "message" does not catch "chat
// message". A new id also needs a case in dispatch, or its events are ignored.
constexpr EventName kEvents[] = {
    {"chat message", 0},
    {"chat message catch up events", 1},
    {"user connect", 2},
    {"user disconnect", 3},
    {"user leave room", 4},
    {"whiteboard data", 6},
    {"lesson start", 7},
    {"lesson end", 8},
    {"whiteboard catch up data", 9},
    {"receive voice file", 10},
    {"image receiver", 11},
    {"update device", 12},
    {"audio channel", 13},
    {"message", 14},
    {"clients", 15},
    {"user join room", 16},
    {"turnservers", 17},
    {"stunservers", 18},
    {"go debug lesson", 20},
    {"record check", 21},
    {"record start", 22},
    {"connect type", 23},
    {"user kicked", 24},
    {"receive video file", 25},
};

// The steady clock keeps changes of the wall clock from looking like silence on the link.
long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool startsWith(const std::string& text, const char* prefix) {
    // A text shorter than the prefix simply compares unequal, so no length test is needed.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// TLS 1.2 at least, the peer verified against the system store plus the
// anchors named by SSL_CERT_FILE / SSL_CERT_DIR.
std::shared_ptr<SslContext> makeTlsContext() {
    auto context = std::make_shared<SslContext>(SslContext::tls_client);
    // Results of loading anchors are not acted on: a store that cannot be read leaves fewer
    // anchors, and since the peer must be verified it is then the handshake that fails.
    boost::system::error_code ignored;
    context->set_options(SslContext::default_workarounds | SslContext::no_sslv2 |
                             SslContext::no_sslv3 | SslContext::no_tlsv1 |
                             SslContext::no_tlsv1_1 | SslContext::single_dh_use,
                         ignored);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(boost::asio::ssl::verify_peer, ignored);
    context->set_default_verify_paths(ignored);
    SSL_CTX_load_verify_locations(context->native_handle(), X509_get_default_cert_file(),
                                  X509_get_default_cert_dir());
    // A variable that is set but empty counts as not set.
    if (const char* file = getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        context->load_verify_file(file, ignored);
    if (const char* dir = getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
        context->add_verify_path(dir, ignored);
    return context;
}

// The certificate must name the host of the address (an IP address or a DNS name).
bool requireHostName(SSL* ssl, const std::string& host) {
    // The parameters still belong to the SSL object, so nothing is freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code notAddress;
    // Parsing serves as the test: a host that reads as an IP address is matched against the
    // certificate's addresses, anything else against its DNS names.
    boost::asio::ip::make_address(host, notAddress);
    if (!notAddress) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    // A wildcard must stand for a whole label, so a pattern such as w*.host does not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

// The two endpoints (wss and ws) share one event loop and its thread.
struct WebSocketConnect::Transport {
    // Declared first so that it is destroyed last, after the two clients that run on it.
    boost::asio::io_context io;
    TlsClient tls;
    PlainClient plain;
    // The current connection; all sends and closes go to it.
    websocketpp::connection_hdl mHdl;
    // Tells which client mHdl belongs to, as a handle is valid only with the endpoint that made
    // it. The two are read and written together under mConnectMutex.
    bool secure = true;
    // The connection whose reading is paused, held alive meanwhile (I/O thread only).
    std::shared_ptr<void> pausedConnection;
    // The same choice of client, remembered for the paused connection, because mHdl may belong to
    // a newer one by the time reading resumes.
    bool pausedSecure = true;

    Transport() {
        tls.init_asio(&io);
        // Called while a connection is created, before its address is set.
        tls.set_tls_init_handler([](websocketpp::connection_hdl) { return makeTlsContext(); });
        plain.init_asio(&io);
        // Keeps io.run from returning while there is no connection to work on.
        tls.start_perpetual();
        plain.start_perpetual();
    }

    // From here on the loop may end by itself once its pending work is done.
    void releaseWorkGuard() {
        tls.stop_perpetual();
        plain.stop_perpetual();
    }

    // 0 sent, -1 the connection is not open (or gone), -2 the frame itself
    // was refused (a text that is not UTF-8).
    int send(const websocketpp::connection_hdl& hdl, bool isSecure, const std::string& text) {
        websocketpp::lib::error_code ec;
        if (isSecure)
            tls.send(hdl, text, websocketpp::frame::opcode::text, ec);
        else
            plain.send(hdl, text, websocketpp::frame::opcode::text, ec);
        if (!ec) return 0;
        // The distinction matters to sendKept: a frame that met a closed connection can go out on
        // the next one, while a refused frame would be refused there too.
        return ec == websocketpp::error::make_error_code(websocketpp::error::invalid_state) ||
                       ec == websocketpp::error::make_error_code(websocketpp::error::bad_connection)
                   ? -1
                   : -2;
    }

    // On the I/O thread, inside the connection's read handler: no further
    // read is started once the handler returns. A connection lives as long as
    // an operation of its own is pending, so a paused one is held here.
    void pauseReading(const websocketpp::connection_hdl& hdl, bool isSecure) {
        pausedSecure = isSecure;
        pausedConnection = hdl.lock();
        if (isSecure)
            pauseOn(tls, hdl);
        else
            pauseOn(plain, hdl);
    }

    // On the I/O thread, only after pauseReading: starts the one next read.
    void resumeReading() {
        // The handle is a weak reference. The strong one is dropped at the end, when the new read
        // already keeps the connection alive.
        const websocketpp::connection_hdl hdl = pausedConnection;
        if (pausedSecure)
            resumeOn(tls, hdl);
        else
            resumeOn(plain, hdl);
        pausedConnection.reset();
    }

    template <class Client>
    static void pauseOn(Client& client, const websocketpp::connection_hdl& hdl) {
        websocketpp::lib::error_code ignored;
        if (auto con = client.get_con_from_hdl(hdl, ignored)) con->handle_pause_reading();
    }

    template <class Client>
    static void resumeOn(Client& client, const websocketpp::connection_hdl& hdl) {
        websocketpp::lib::error_code ignored;
        auto con = client.get_con_from_hdl(hdl, ignored);
        // A connection that has closed meanwhile has no read left to start.
        if (con && con->get_state() != websocketpp::session::state::closed)
            con->handle_resume_reading();
    }

    // The connection's read handlers look at its state without the library's
    // lock, so a close from another thread is handed to the I/O thread (in
    // order with what follows it there); true when it was started or handed on.
    bool close(const websocketpp::connection_hdl& hdl, bool isSecure) {
        // Everything is captured by value because the call may run after close() has returned.
        auto run = [this, hdl, isSecure] {
            websocketpp::lib::error_code ec;
            if (isSecure)
                tls.close(hdl, websocketpp::close::status::normal, "", ec);
            else
                plain.close(hdl, websocketpp::close::status::normal, "", ec);
            return !ec;
        };
        // A stopped loop would not take a posted job, so the close then runs directly on the
        // calling thread.
        if (io.get_executor().running_in_this_thread() || io.stopped()) return run();
        boost::asio::post(io, [run] { run(); });
        return true;
    }

    // Logs what the library knows of a failed connection.
    template <class Client>
    static void logFailure(Client& client, websocketpp::connection_hdl hdl) {
        websocketpp::lib::error_code ignored;
        auto con = client.get_con_from_hdl(hdl, ignored);
        if (!con) return;
        // Read from the connection while it still exists; a handle whose connection is gone gives
        // no line at all.
        const auto ec = con->get_ec();
        LogError(kModule,
                 "getState = %d, get_local_close_code= %d, get_local_close_reason = %s, "
                 "get_remote_close_code=%d,get_remote_close_reason=%s,get_ec=%d,ec_msg=%s",
                 static_cast<int>(con->get_state()), static_cast<int>(con->get_local_close_code()),
                 con->get_local_close_reason().c_str(),
                 static_cast<int>(con->get_remote_close_code()),
                 con->get_remote_close_reason().c_str(), ec.value(), ec.message().c_str());
    }
};

WebSocketConnect::WebSocketConnect() : mTransport(std::make_unique<Transport>()) {
    // The queue and the transport exist before the thread starts, since handlers on that thread
    // use both.
    mMsgQueue = std::make_unique<WorkQueue>();
    mIoThread = std::thread([this] {
        // A handler that throws must not end the loop of a long-lived manager.
        for (;;) {
            try {
                mTransport->io.run();
                // A normal return means that the loop was stopped or ran out of work, which ends
                // the thread. After an exception the loop is entered again.
                return;
            } catch (const std::exception& error) {
                LogError(kModule, "I/O loop: %s", error.what());
            }
        }
    });
}

WebSocketConnect::~WebSocketConnect() {
    shutdown();
    // The transport goes last: frames dropped with the queue call frameDone, which may still post
    // to its loop.
    mTransport.reset();
}

void WebSocketConnect::shutdown() {
    // The first call does the work and later ones return at once, so an explicit shut-down
    // followed by the destructor is fine.
    if (mShutDown.exchange(true)) return;
    mTransport->releaseWorkGuard();
    stopKeepAlive();
    close();
    // Frames still queued find no listener from here on and are not delivered.
    mListener.store(nullptr);
    // Give an open socket's closing handshake a moment, then end the loop
    // whatever is still pending: nothing waits on a silent server.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownCloseGrace;
    // Only a socket in its closing handshake is waited for. onClose on the I/O thread turns
    // kClosing into kClosed and so ends the wait early.
    while (mConnectStatus.load() == kClosing && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // stop comes before join: with work still pending the loop might not return, and the join
    // would hang.
    mTransport->io.stop();
    if (mIoThread.joinable()) mIoThread.join();
    // Lets a listener call in progress end; later frames are dropped.
    mMsgQueue.reset();
}

std::string WebSocketConnect::connectLessonUid() const {
    std::lock_guard<std::mutex> lock(mConnectMutex);
    return mConnectLessonUid;
}

// Follows the current tick length, so a changed tick changes this period too.
std::chrono::milliseconds WebSocketConnect::lossReportPeriod() const {
    return std::chrono::milliseconds(mTickMs.load() * kLossReportEveryTicks);
}

// One record for the whole process, shared by all channel objects, so that a lesson's end already
// reported through one of them is recognised in another. Its mutex has to be held while uid is
// used.
WebSocketConnect::LastLesson& WebSocketConnect::lastLesson() {
    static LastLesson last;
    return last;
}

// ---- Connecting ----

int WebSocketConnect::startConnect(const std::string& url, bool isReconnect,
                                   std::string lessonUid) {
    // Returns 0 when an attempt has started, -1 when it cannot be made, and -2 when one is already
    // connecting or open. The reconnect flag, address and lesson noted before those checks stay
    // changed after a refusal, except that a shut-down channel leaves the kept frames alone.
    mbIsReconnect.store(isReconnect);
    if (!mShutDown.load()) {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        if (lessonUid != mKeptLessonUid) {
            // Another lesson: what was kept for the last one is not sent into this one.
            mKept.clear();
            // These values describe one lesson and go together: a count left over from the last
            // lesson would be compared with the catch-up lists of the new one.
            mKeptBytes = 0;
            mPings.clear();
            mOwnLinesAtServer = 0;
            mResendSerial = 0;
            mbHasBeenOpen.store(false);
            mKeptLessonUid = lessonUid;
        }
        // Set before the socket is open, so user frames given while connecting are kept instead of
        // refused. close() clears it again.
        mKeepUserFrames = true;
    }
    {
        std::lock_guard<std::mutex> lock(mConnectMutex);
        mUrl = url;
        mConnectLessonUid = std::move(lessonUid);
    }
    if (mShutDown.load()) return -1;
    const bool secure = startsWith(url, "wss://");
    // The scheme selects the endpoint; an address with any other scheme is refused.
    if (!secure && !startsWith(url, "ws://")) {
        LogError(kModule, "startConnect refused address %s", url.c_str());
        return -1;
    }

    std::lock_guard<std::mutex> lock(mConnectMutex);
    // The new serial is published further down, when the attempt is certain. An attempt refused
    // before that leaves the handlers of the current connection valid.
    const unsigned serial = mSerial.load() + 1;
    websocketpp::lib::error_code ec;
    websocketpp::connection_hdl hdl;
    // Handlers carry the serial of their connection.
    auto wire = [this, serial, secure](auto& con) {
        con->set_socket_init_handler([](websocketpp::connection_hdl, auto&) {});
        con->set_open_handler([this, serial](websocketpp::connection_hdl) { onOpen(serial); });
        con->set_close_handler([this, serial](websocketpp::connection_hdl) { onClose(serial); });
        con->set_fail_handler([this, serial, secure](websocketpp::connection_hdl hdl) {
            // An abandoned attempt ends here, before its details are logged and before onFail can
            // report a loss.
            if (serial != mSerial.load()) return;
            if (secure)
                Transport::logFailure(mTransport->tls, hdl);
            else
                Transport::logFailure(mTransport->plain, hdl);
            onFail(serial);
        });
        con->set_message_handler([this, serial, secure](websocketpp::connection_hdl hdl,
                                                         auto message) {
            // The payload is moved, so a large frame is not copied. A true result belongs to the
            // frame that filled the queue, and the pause has to be set here, inside the read
            // handler.
            if (onMessage(serial, std::move(message->get_raw_payload())))
                mTransport->pauseReading(hdl, secure);
        });
    };
    // The scheme decides which of the two gets set; the other stays null.
    TlsClient::connection_ptr tlsCon;
    PlainClient::connection_ptr plainCon;
    if (secure) {
        tlsCon = mTransport->tls.get_connection(url, ec);
        if (!ec) {
            wire(tlsCon);
            // The expected name must be on the SSL object before connect starts the handshake.
            // Without it a valid certificate of some other host would be accepted.
            if (!requireHostName(tlsCon->get_socket().native_handle(), tlsCon->get_host()))
                ec = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);
            hdl = tlsCon->get_handle();
        }
    } else {
        plainCon = mTransport->plain.get_connection(url, ec);
        if (!ec) {
            wire(plainCon);
            hdl = plainCon->get_handle();
        }
    }
    if (ec) {
        LogError(kModule, "startConnect cannot connect to %s: %s", url.c_str(),
                 ec.message().c_str());
        return -1;
    }
    const int status = mConnectStatus.load();
    LogInfo(kModule, "startConnect status = %d, isReconnect=%d", status, isReconnect ? 1 : 0);
    // kClosing is not refused: a new attempt may start while the old socket is still closing, and
    // the new serial makes the old socket's close report be ignored.
    if (status == kConnecting || status == kOpen) return -2;

    // Serial, handle and status are in place before connect, since the handlers may run on the I/O
    // thread at once. onOpen also has to wait for mConnectMutex, which is held until this method
    // returns.
    mSerial.store(serial);
    mTransport->mHdl = hdl;
    mTransport->secure = secure;
    mConnectStatus.store(kConnecting);
    if (secure)
        mTransport->tls.connect(tlsCon);
    else
        mTransport->plain.connect(plainCon);
    return 0;
}

// Runs on the I/O thread. The order is the point: open frames, reset of the resend state, state
// open, first ping, keep-alive thread and last the listener.
void WebSocketConnect::onOpen(unsigned serial) {
    websocketpp::connection_hdl hdl;
    bool secure = true;
    {
        std::lock_guard<std::mutex> lock(mConnectMutex);
        hdl = mTransport->mHdl;
        secure = mTransport->secure;
        if (serial != mSerial.load() || mShutDown.load()) {
            // Abandoned by close() or the shut-down while it was connecting.
            mTransport->close(hdl, secure);
            return;
        }
    }
    mLessonStartCount.store(kFirstProbeCount);
    LogInfo(kModule, "WebSocketConnect::on_open mbIsReconnect = %d, mbNeedGetHistoryData = %d",
            mbIsReconnect.load() ? 1 : 0, mbNeedGetHistoryData.load() ? 1 : 0);
    // Cleared so that the probe runs again on this connection until a lesson start arrives.
    mbLessonStarted.store(false);
    // The upgrade frame must be the first the server sees on this socket (it
    // drops a socket whose first frame is anything else), so the open frames
    // go out before the state turns open and other threads may send.
    sendOn(hdl, secure, "5");
    LogInfo(kModule, " getLessonStart %d\n", kFirstProbeCount);
    // The first probe goes out right here, so the counter already names the number getLessonStart
    // sends next. It uses sendOn because sendMessage refuses frames until the state is open.
    mLessonStartCount.store(kFirstProbeCount + 1);
    sendOn(hdl, secure, std::to_string(kFirstProbeCount) + "[]");
    mProbeTicks.store(0);
    {
        // User frames wait until this connection's catch-up is in and the
        // kept ones have gone out again (at the answer to the ping below).
        std::lock_guard<std::mutex> lock(mKeptMutex);
        // A nonzero value makes sendKept hold frames back and tells the catch-up notes which
        // connection's lists to accept. resendLocked sets it back to 0.
        mResendSerial = serial;
        mWhiteBoardCatchUpSeen = false;
        mCatchUpKeys.clear();
        mChatCatchUpSeen = false;
        mCatchUpOwnLines.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mConnectMutex);
        // Checked again because the lock was free while the open frames were sent.
        if (serial != mSerial.load()) {
            mTransport->close(hdl, secure);  // close() abandoned it meanwhile
            return;
        }
        // The clocks start anew before the state turns open. checkLiveness acts on an open state
        // and would otherwise measure from the last frame of an earlier connection.
        mLastFrameMs.store(steadyMs());
        mPingWaitSinceMs.store(0);
        mConnectStatus.store(kOpen);
    }
    mbHasBeenOpen.store(true);
    // The server answers after what it queued at connection (the catch-ups).
    sendPing();
    {
        std::lock_guard<std::mutex> lock(mKeepAliveMutex);
        if (!mbKeepAlive.load() && !mShutDown.load()) {
            if (mKeepAliveThread.joinable()) mKeepAliveThread.join();  // ended already
            mbKeepAlive.store(true);
            // The manual tick counters are levelled, so a new thread starts with no tick owed to
            // it.
            mTicksTaken = mTicksActed = mTicksGranted;
            mKeepAliveThread = std::thread([this] { keepAliveLoop(); });
        }
    }
    // Called last and without a lock held, so the listener may send or close from inside the call.
    if (WebSockectListener* listener = mListener.load()) listener->onConnected();
}

void WebSocketConnect::onClose(unsigned serial) {
    // Comes before the serial test, because an outdated connection may be the paused one and would
    // otherwise be held in memory. The callee compares the serial itself.
    forgetPausedConnection(serial);
    if (serial != mSerial.load()) return;
    LogInfo(kModule, "WebSocketConnect::on_close");
    mConnectStatus.store(kClosed);
    // Reached after close() on an open socket as well, since that leaves the serial unchanged; the
    // listener then hears of the end just as after a loss.
    reportLoss();
}

void WebSocketConnect::onFail(unsigned serial) {
    forgetPausedConnection(serial);
    if (serial != mSerial.load()) return;
    // Nothing was opened, yet the loss is reported, so the listener learns of failed attempts the
    // same way as of lost links.
    mConnectStatus.store(kClosed);
    LogInfo(kModule, "WebSocketConnect::on_fail");
    reportLoss();
}

void WebSocketConnect::setHandshakePeriods(int pingInterval, int pingTimeout) {
    // Each value is judged on its own: zero, a negative number or one above the maximum is
    // replaced by its default while the other is kept. Their sum is the silence limit in
    // checkLiveness.
    auto sane = [](const char* name, int value, int fallback) {
        if (value > 0 && value <= kMaxHandshakePeriodMs) return value;
        LogWarning(kModule, "handshake %s = %d is unusable; using %d ms", name, value, fallback);
        return fallback;
    };
    mPingInterval.store(sane("pingInterval", pingInterval, kDefaultPingIntervalMs));
    mPingTimeout.store(sane("pingTimeout", pingTimeout, kDefaultPingTimeoutMs));
}

// Gives up an open connection on either of two signs: silence for longer than the server's
// interval plus timeout, or a ping that no frame has followed within the link deadline.
void WebSocketConnect::checkLiveness() {
    if (mConnectStatus.load() != kOpen) return;
    if (isReadingPaused()) {
        // The silence is ours while the receive queue holds reading back.
        mLastFrameMs.store(steadyMs());
        mPingWaitSinceMs.store(0);
        return;
    }
    const long long now = steadyMs();
    const long long lastFrame = mLastFrameMs.load();
    // A frame arriving between the two reads can make this negative, which counts as not silent.
    const long long silent = now - lastFrame;
    // With an interval of 25000 and a timeout of 5000 a silence of 30000 ms still passes and 30001
    // does not.
    const long long limit =
        static_cast<long long>(mPingInterval.load()) + static_cast<long long>(mPingTimeout.load());
    const long long waitingSince = mPingWaitSinceMs.load();
    // 0 means that no ping is waiting, so the deadline does not apply.
    const bool unanswered = waitingSince > 0 && now - waitingSince > mLinkDeadlineMs.load();
    if (silent <= limit && !unanswered) return;
    {
        std::lock_guard<std::mutex> lock(mConnectMutex);
        // Looked at again under the lock, since close() or the socket's own report may have
        // changed the state meanwhile.
        if (mConnectStatus.load() != kOpen) return;
        LogError(kModule, "no frame from the server for %lld ms; the connection is lost", silent);
        // The socket is given up: whatever it reports later changes nothing.
        mSerial.fetch_add(1);
        mConnectStatus.store(kClosed);
        mTransport->close(mTransport->mHdl, mTransport->secure);
    }
    // Reported from here because the raised serial silences the socket's own close report. The
    // lock is released first, so the listener may call startConnect at once.
    reportLoss();
}

void WebSocketConnect::reportLoss() {
    // Restarts the period after which the keep-alive loop repeats the report.
    mLossTicks.store(0);
    if (WebSockectListener* listener = mListener.load()) listener->onDisconnected(-1);
}

// Returns 0 when a closing handshake has begun or was handed on, -1 when no socket was open, and
// -2 when the library refused to close. It ends in kClosing; onClose brings kClosed later.
int WebSocketConnect::close() {
    // Ended before any lock is taken, because the thread being joined may itself need those locks
    // to finish.
    stopKeepAlive();
    mbNeedGetHistoryData.store(true);
    {
        // Kept frames stay: a connection of the same lesson made later
        // (after a device change) still sends what its server lacks.
        std::lock_guard<std::mutex> lock(mKeptMutex);
        mKeepUserFrames = false;
        // With 0 here no catch-up list or pong of the connection being left matches any longer, so
        // a resend that was still due does not happen.
        mResendSerial = 0;
        mPings.clear();
    }
    std::lock_guard<std::mutex> lock(mConnectMutex);
    const int status = mConnectStatus.load();
    if (status == kConnecting) {
        // Nothing is open yet: the attempt is abandoned, so a lesson that was
        // left cannot open its socket later and block the next one.
        mSerial.fetch_add(1);
        mConnectStatus.store(kClosed);
        return -1;
    }
    if (status != kOpen) return -1;
    mConnectStatus.store(kClosing);
    const bool closing = mTransport->close(mTransport->mHdl, mTransport->secure);
    // The server's close frame must be read even while the listener lags.
    boost::asio::post(mTransport->io, [this] { resumeReading(true); });
    return closing ? 0 : -2;
}

// ---- Sending ----

int WebSocketConnect::sendOn(const websocketpp::connection_hdl& hdl, bool secure,
                             const std::string& text) {
    // Does not look at the connection state, which is what lets onOpen send its frames before the
    // state is open. Callers check the state themselves.
    if (const int refused = mTransport->send(hdl, secure, text); refused != 0) {
        LogError(kModule, "sendMessage %s refused by the socket", text.c_str());
        return refused;
    }
    LogInfo(kModule, "sendMessage->%s", text.c_str());
    return 0;
}

int WebSocketConnect::sendMessage(const std::string& text) {
    // Frames starting with 42 carry events. Chat lines and whiteboard data among them go through
    // the kept list and survive a lost link; any other frame fails when the socket is not open.
    if (text.compare(0, 2, "42") == 0) {
        const int eventId = eventIdOf(text);
        if (eventId == 6 || eventId == 0) return sendKept(text, eventId);
    }
    if (mConnectStatus.load() != kOpen) {
        LogError(kModule, "sendMessage %s not connect return", text.c_str());
        return -1;
    }
    websocketpp::connection_hdl hdl;
    bool secure = true;
    {
        // The handle and its endpoint flag are copied together, and the send runs without the
        // lock.
        std::lock_guard<std::mutex> lock(mConnectMutex);
        hdl = mTransport->mHdl;
        secure = mTransport->secure;
    }
    return sendOn(hdl, secure, text) == 0 ? 0 : -1;
}

int WebSocketConnect::sendChatMessage(const LoadBaseInfo& user, const std::string& mobile,
                                      const std::string& text) {
    namespace js = lmws::json;
    // Each value is escaped, so a quote or backslash in a name or text cannot end its string
    // early. The leading 423 makes sendMessage treat the frame as an event and keep it as a chat
    // line.
    std::string frame = "423[\"chat message\",{\"nickname\":\"";
    frame += js::escape(user.getData().name.toString());
    frame += "\", \"mobile\":\"";
    frame += js::escape(mobile);
    frame += "\", \"roule\":\"";
    frame += js::escape(user.getData().role.toString());
    frame += "\", \"text\":\"";
    frame += js::escape(text);
    frame += "\"}]";
    return sendMessage(frame);
}

// ---- Kept user frames ----

void WebSocketConnect::setOwnMobile(const std::string& mobile) {
    // noteChatCatchUp picks the user's own lines out of the server's list by this number.
    std::lock_guard<std::mutex> lock(mKeptMutex);
    mOwnMobile = mobile;
}

bool WebSocketConnect::keepsUserFrames() const {
    std::lock_guard<std::mutex> lock(mKeptMutex);
    return mKeepUserFrames;
}

size_t WebSocketConnect::keptFrameCount() const {
    std::lock_guard<std::mutex> lock(mKeptMutex);
    size_t count = 0;
    // Confirmed frames can stay in the list for the sake of an unfinished shape and are left out:
    // three kept frames with one confirmed give 2.
    for (const KeptFrame& kept : mKept) count += kept.confirmed ? 0 : 1;
    return count;
}

// Fills in what can be read from the text itself; serial, seq and givenOn are set by the sending
// code. False means that the frame has no event array.
bool WebSocketConnect::makeKept(const std::string& text, int eventId, KeptFrame& kept) {
    const size_t bracket = text.find('[');
    if (bracket == std::string::npos) return false;
    kept.frame = text;
    kept.eventId = eventId;
    if (eventId == 6) {
        WhiteBoardDataAction action;
        action.parseFromEventText(text.data() + bracket, text.size() - bracket);
        // The key is the parsed action written out again. noteWhiteBoardCatchUp builds its keys
        // the same way, so both sides are compared in one form.
        kept.key = action.toJsonString();
        kept.actionId = action.getActionId();
        kept.isEnd = action.isEndAction();
    } else {
        const MessageNode line(text.substr(bracket));
        // A missing message counts as an empty text, as it does for the lines of the catch-up
        // list.
        kept.key = line.getMsg() != nullptr ? line.getMsg() : "";
    }
    return true;
}

// 0 means that the frame was taken, either sent or kept for later, and not that the server has it.
// -1 means that it was refused and is not kept.
int WebSocketConnect::sendKept(const std::string& text, int eventId) {
    // A text frame must be UTF-8: one that is not is never sent, so never kept.
    if (!websocketpp::utf8_validator::validate(text)) {
        LogError(kModule, "sendMessage %s refused by the socket", text.c_str());
        return -1;
    }
    KeptFrame kept;
    if (!makeKept(text, eventId, kept)) return -1;
    std::lock_guard<std::mutex> lock(mKeptMutex);
    if (!mKeepUserFrames) {
        LogError(kModule, "sendMessage %s not connect return", text.c_str());
        return -1;
    }
    // The sum also covers confirmed frames that are still held, so the limit bounds the memory of
    // the whole list. A frame that reaches it exactly is still taken.
    if (mKeptBytes + text.size() > kMaxKeptBytes) {
        LogError(kModule, "sendMessage %s refused: %zu bytes wait for the link already",
                 text.c_str(), mKeptBytes);
        return -1;
    }
    // Sent under the lock: the kept frames' order is the order on the wire.
    if (mConnectStatus.load() == kOpen && mResendSerial == 0) {
        websocketpp::connection_hdl hdl;
        bool secure = true;
        unsigned serial = 0;
        {
            // mConnectMutex is taken inside mKeptMutex here and in the other places that need
            // both. The reverse order somewhere else could deadlock.
            std::lock_guard<std::mutex> connectLock(mConnectMutex);
            hdl = mTransport->mHdl;
            secure = mTransport->secure;
            serial = mSerial.load();
        }
        const int sent = sendOn(hdl, secure, text);
        if (sent == -2) return -1;  // never sendable: not kept
        // On -1 the link has just gone: the frame is kept without serial and number and goes out
        // after the next connection.
        if (sent == 0) {
            kept.serial = serial;
            // Numbers follow the order on the wire, so a pong can confirm everything up to one
            // number.
            kept.seq = mNextSeq++;
        }
    } else {
        // Remembers the connection whose resend was pending when the frame was given, or 0 when
        // there was none. resendLocked does not hand such a frame back to the listener on that
        // same connection.
        kept.givenOn = mResendSerial;
        LogInfo(kModule, "sendMessage kept for the next connection: %s", text.c_str());
    }
    mKeptBytes += kept.frame.size();
    mKept.push_back(std::move(kept));
    return 0;
}

void WebSocketConnect::sendPing() {
    // Held across the send, so no user frame can slip between the ping and the number recorded for
    // it.
    std::lock_guard<std::mutex> lock(mKeptMutex);
    if (mConnectStatus.load() != kOpen) return;
    websocketpp::connection_hdl hdl;
    bool secure = true;
    unsigned serial = 0;
    {
        std::lock_guard<std::mutex> connectLock(mConnectMutex);
        hdl = mTransport->mHdl;
        secure = mTransport->secure;
        serial = mSerial.load();
    }
    const long long now = steadyMs();
    mLastPingMs.store(now);
    // The deadline runs from the oldest ping that nothing has followed yet.
    long long none = 0;
    // Stores the time only when no ping is waiting; otherwise the older time stays and the new one
    // is dropped.
    mPingWaitSinceMs.compare_exchange_strong(none, now);
    // A refused ping will get no pong and is not recorded, but its waiting time runs on, so
    // checkLiveness can still give the link up.
    if (sendOn(hdl, secure, "2") != 0) return;
    // Records the last user frame sent before this ping. If frames 5 and 6 have gone out, mNextSeq
    // is 7 and the ping covers everything up to 6.
    mPings.push_back({serial, mNextSeq - 1});
}

void WebSocketConnect::noteWhiteBoardCatchUp(unsigned serial,
                                             const std::vector<WhiteBoardDataAction>& actions) {
    std::lock_guard<std::mutex> lock(mKeptMutex);
    // Accepts a list just from the connection whose resend is pending. Lists of older connections,
    // or those arriving after the resend, change nothing.
    if (serial != mResendSerial) return;
    mWhiteBoardCatchUpSeen = true;
    // Only compared when something is kept.
    if (mKept.empty()) return;
    // Keys are appended, so several lists from one connection are matched as one in order of
    // arrival.
    mCatchUpKeys.reserve(mCatchUpKeys.size() + actions.size());
    for (const WhiteBoardDataAction& action : actions) mCatchUpKeys.push_back(action.toJsonString());
}

void WebSocketConnect::noteChatCatchUp(unsigned serial, const ChatMsgList& list) {
    std::lock_guard<std::mutex> lock(mKeptMutex);
    if (serial != mResendSerial) return;
    // Tells an empty list from one that never came. Without a list resendLocked cannot judge chat
    // lines and sends the unconfirmed ones again.
    mChatCatchUpSeen = true;
    for (unsigned i = 0; i < list.getMsgCount(); ++i) {
        const MessageNode& line = list[i];
        // A line without a number is not taken for the user's own.
        if (line.getMobile() != nullptr && mOwnMobile == line.getMobile())
            mCatchUpOwnLines.push_back(line.getMsg() != nullptr ? line.getMsg() : "");
    }
}

// Treats the pong as the server's receipt: it had read what was sent before the ping. On a new
// connection the first pong also starts the resend, as the catch-up lists came before it.
void WebSocketConnect::onPong(unsigned serial) {
    // Filled under the lock and handed to the listener after its release, so the listener may send
    // from inside the call, which takes the same mutex.
    std::deque<KeptFrame> replay;
    {
        std::lock_guard<std::mutex> lock(mKeptMutex);
        // Pings of connections given up are never answered.
        while (!mPings.empty() && mPings.front().serial < serial) mPings.pop_front();
        // A pong without a recorded ping of this connection is ignored.
        if (mPings.empty() || mPings.front().serial != serial) return;
        const uint64_t lastSeq = mPings.front().lastSeq;
        mPings.pop_front();
        for (KeptFrame& kept : mKept) {
            // The number test spares frames sent after the ping: if it covered 6, frame 7 waits
            // for the next pong.
            if (kept.confirmed || kept.serial != serial || kept.seq > lastSeq) continue;
            kept.confirmed = true;
            // Counts own chat lines known to be at the server, which is where the comparison with
            // the next catch-up list starts.
            if (kept.eventId == 0) ++mOwnLinesAtServer;
        }
        // True for the first matching pong of a connection, since resendLocked clears the serial.
        // Later pongs just confirm and trim.
        if (mResendSerial == serial) resendLocked(serial, replay);
        trimLocked();
    }
    WebSockectListener* listener = mListener.load();
    if (listener == nullptr) return;
    for (const KeptFrame& kept : replay) {
        const size_t bracket = kept.frame.find('[');
        if (kept.eventId == 6) {
            // Parsed again from the stored text, so the listener gets these actions in the same
            // form as received ones.
            WhiteBoardDataAction action;
            action.parseFromEventText(kept.frame.data() + bracket, kept.frame.size() - bracket);
            listener->onWhiteBoardData(action);
        } else {
            listener->onChatMessage(MessageNode(kept.frame.substr(bracket)));
        }
    }
}

// Decides for each kept frame whether the server already has it, sends the others in their old
// order, and collects in replay what the listener has to draw again. mKeptMutex must be held by
// the caller.
void WebSocketConnect::resendLocked(unsigned serial, std::deque<KeptFrame>& replay) {
    // Ends the holding back. New frames still cannot overtake the old ones, as their senders wait
    // for the mutex held here.
    mResendSerial = 0;
    const size_t count = mKept.size();
    std::vector<char> atServer(count, 0);
    // The server keeps the actions it got in the order it got them, and it got
    // a prefix of what each connection carried: the kept actions it holds are
    // found in its list in their own order.
    size_t from = 0;
    for (size_t i = 0; i < count; ++i) {
        const KeptFrame& kept = mKept[i];
        if (kept.confirmed) {
            atServer[i] = 1;
            continue;
        }
        if (kept.eventId != 6) continue;
        // The search goes on behind the last match, and a miss leaves the position alone. With A,
        // B, C at the server and B, D, C kept, B is found at 1, D is missing and C is found at 2.
        // Two equal actions need two entries.
        size_t at = from;
        while (at < mCatchUpKeys.size() && mCatchUpKeys[at] != kept.key) ++at;
        if (at < mCatchUpKeys.size()) {
            atServer[i] = 1;
            from = at + 1;
        }
    }
    // Chat lines carry no id: the own lines the list holds beyond those known
    // to be there are the kept ones that arrived, checked by their text;
    // failing that, the longest run of kept lines that ends the list.
    std::vector<size_t> lines;
    // Collects the positions of the unconfirmed chat lines, in the order they were given.
    for (size_t i = 0; i < count; ++i)
        if (!mKept[i].confirmed && mKept[i].eventId == 0) lines.push_back(i);
    if (mChatCatchUpSeen) {
        const std::vector<std::string>& own = mCatchUpOwnLines;
        // Compares the first n kept lines with n entries of the list from start on. The caller has
        // to keep start + n within the list.
        auto same = [&](size_t start, size_t n) {
            for (size_t k = 0; k < n; ++k)
                if (own[start + k] != mKept[lines[k]].key) return false;
            return true;
        };
        size_t arrived = 0;
        bool found = false;
        if (mOwnLinesAtServer <= own.size()) {
            // With 5 own lines in the list and 3 known before, up to 2 kept lines have arrived,
            // provided their texts match. If the count has not grown, nothing is compared and none
            // has arrived.
            arrived = std::min(own.size() - mOwnLinesAtServer, lines.size());
            found = same(mOwnLinesAtServer, arrived);
        }
        if (!found) {
            arrived = 0;
            // Tries the longest run first. If "a" and "b" are kept and the list ends in "x", "a",
            // two lines do not match but one does, so "a" arrived and "b" is sent again.
            for (size_t n = std::min(own.size(), lines.size()); n > 0; --n) {
                if (same(own.size() - n, n)) {
                    arrived = n;
                    break;
                }
            }
        }
        for (size_t k = 0; k < arrived; ++k) atServer[lines[k]] = 1;
        // The list replaces the earlier count. Lines sent again below are added by onPong once
        // they are confirmed.
        mOwnLinesAtServer = own.size();
    }
    // A shape the server holds only in part was not drawn by the catch-up:
    // it is shown again whole.
    std::set<int> partial;
    // One missing action is enough to mark its shape: with the start of id 7 at the server and its
    // end not, 7 goes into the set. Actions with a negative id are not grouped.
    for (size_t i = 0; i < count; ++i)
        if (!atServer[i] && mKept[i].eventId == 6 && mKept[i].actionId >= 0)
            partial.insert(mKept[i].actionId);

    websocketpp::connection_hdl hdl;
    bool secure = true;
    {
        std::lock_guard<std::mutex> connectLock(mConnectMutex);
        hdl = mTransport->mHdl;
        secure = mTransport->secure;
        if (serial != mSerial.load()) hdl.reset();  // given up meanwhile: kept for the next
    }
    std::deque<KeptFrame> next;
    size_t resent = 0;
    for (size_t i = 0; i < count; ++i) {
        // Frames are moved out of the old list one by one; it is replaced as a whole after the
        // loop.
        KeptFrame kept = std::move(mKept[i]);
        const bool inPartial =
            kept.eventId == 6 && kept.actionId >= 0 && partial.count(kept.actionId) > 0;
        // A frame the server has is finished and leaves the list, unless its shape is incomplete
        // there. Then it stays as confirmed and is drawn again together with the rest of the
        // shape.
        if (atServer[i]) {
            if (!inPartial) continue;
            kept.confirmed = true;
            replay.push_back(kept);
            next.push_back(std::move(kept));
            continue;
        }
        // Cleared before the attempt, so a frame that cannot be sent now is not confirmed by a
        // pong meant for an earlier sending.
        kept.serial = 0;
        if (!hdl.expired() && sendOn(hdl, secure, kept.frame) == 0) {
            kept.serial = serial;
            kept.seq = mNextSeq++;
            ++resent;
        }
        // The catch-up rebuilt the board without it; the chat view keeps what
        // it showed, so a chat line is not given back.
        if (kept.givenOn != serial && kept.eventId == 6) replay.push_back(kept);
        next.push_back(std::move(kept));
    }
    mKept.swap(next);
    // Counted anew, because the loop dropped frames without adjusting the sum.
    mKeptBytes = 0;
    for (const KeptFrame& kept : mKept) mKeptBytes += kept.frame.size();
    mCatchUpKeys.clear();
    mCatchUpOwnLines.clear();
    if (count > 0)
        LogInfo(kModule, "kept user frames: %zu of %zu sent again", resent, count);
}

// True when the shape's end action is in the list and confirmed. mKeptMutex must be held by the
// caller.
bool WebSocketConnect::groupClosedLocked(int actionId) const {
    for (const KeptFrame& kept : mKept)
        if (kept.eventId == 6 && kept.actionId == actionId && kept.isEnd && kept.confirmed)
            return true;
    return false;
}

// Removes confirmed frames from the front only, so the rest keeps its order; a confirmed frame
// behind an unconfirmed one waits. mKeptMutex must be held by the caller.
void WebSocketConnect::trimLocked() {
    // A shape's confirmed start stays until its end is confirmed too: a
    // link lost halfway shows the whole shape again.
    while (!mKept.empty() && mKept.front().confirmed) {
        const KeptFrame& front = mKept.front();
        // If the start of shape 7 is confirmed and its end is not, trimming stops here, and
        // whatever lies behind it stays as well.
        if (front.eventId == 6 && front.actionId >= 0 && !front.isEnd &&
            !groupClosedLocked(front.actionId))
            break;
        // The size is subtracted before the pop, which makes the reference to the front frame
        // invalid.
        mKeptBytes -= front.frame.size();
        mKept.pop_front();
    }
}

// ---- Keep-alive and the lesson-start probe ----

void WebSocketConnect::getLessonStart() {
    const int count = mLessonStartCount.load();
    LogInfo(kModule, " getLessonStart %d\n", count);
    // The probe simply ends after 441[]: telling the listener would end a
    // lesson that starts late.
    if (count >= kProbeCountEnd) return;
    // Raised before the send, so a probe that could not be sent still uses up its number.
    mLessonStartCount.store(count + 1);
    // A number that begins with 42 passes the event test in sendMessage, but with no quoted name
    // its id is -1, so a probe is not kept.
    sendMessage(std::to_string(count) + "[]");
}

// Performs one round of pings, liveness check, lesson probe and loss report, then waits one tick.
// The thread outlives single connections and goes on while the channel is closed, which is how
// losses get repeated.
void WebSocketConnect::keepAliveLoop() {
    unsigned pingTicks = 0;
    std::unique_lock<std::mutex> lock(mKeepAliveMutex);
    while (mbKeepAlive.load()) {
        // The work runs without the mutex, because the listener may call close() from inside a
        // report and stopKeepAlive takes the same mutex.
        lock.unlock();
        const long long tickMs = mTickMs.load();
        const int interval = mPingInterval.load();
        // An interval of 25000 with ticks of 1000 gives a ping every 25 ticks. An interval shorter
        // than one tick gives 0, so a ping in every round.
        const unsigned pingEvery = interval > 0 ? static_cast<unsigned>(interval / tickMs) : 0;
        // Two clocks can make a ping due: the ticks of the server's interval, or the link check
        // period since the last ping, which may have been the one sent by onOpen.
        if (mConnectStatus.load() == kOpen &&
            (pingTicks >= pingEvery ||
             steadyMs() - mLastPingMs.load() >= mLinkCheckPeriodMs.load())) {
            sendPing();
            pingTicks = 0;
        }
        checkLiveness();
        // Probing ends as soon as a lesson start event has been handled or the numbers are used
        // up.
        if (!mbLessonStarted.load() && mProbeTicks.load() >= kProbeEveryTicks &&
            mLessonStartCount.load() < kProbeCountEnd) {
            mProbeTicks.store(0);
            getLessonStart();
        }
        // While the channel stays closed the loss is reported again once per period, since
        // reportLoss sets the tick count back.
        if (mConnectStatus.load() == kClosed && mLossTicks.load() >= kLossReportEveryTicks) {
            LogError(kModule, "disconnect reconnect");
            reportLoss();
        }
        lock.lock();
        if (mManualTicks.load()) {
            // Announces that the work of the ticks taken so far is done, then waits until another
            // one is granted.
            mTicksActed = mTicksTaken;
            mTicksActedWake.notify_all();
            mKeepAliveWake.wait(lock, [this] {
                return !mbKeepAlive.load() || mTicksGranted > mTicksTaken;
            });
            // The wait also ends when the thread is stopped, and then no tick is taken.
            if (mTicksGranted > mTicksTaken) ++mTicksTaken;
        } else {
            // The condition names just the stop flag, so a spurious wake-up does not shorten the
            // tick.
            mKeepAliveWake.wait_for(lock, std::chrono::milliseconds(tickMs),
                                    [this] { return !mbKeepAlive.load(); });
        }
        ++pingTicks;
        mProbeTicks.fetch_add(1);
        mLossTicks.fetch_add(1);
    }
}

void WebSocketConnect::stopKeepAlive() {
    std::thread thread;
    {
        // The flag changes under the mutex, so the loop cannot miss the wake-up between testing
        // the flag and starting to wait.
        std::lock_guard<std::mutex> lock(mKeepAliveMutex);
        mbKeepAlive.store(false);
        // Moved out so that the join happens without the mutex, which the loop needs to finish. A
        // second caller finds an empty thread and returns.
        thread = std::move(mKeepAliveThread);
    }
    mKeepAliveWake.notify_all();
    mTicksActedWake.notify_all();
    if (!thread.joinable()) return;
    // A listener called on the keep-alive thread that stops the channel must
    // not join its own thread; that thread leaves its loop on its own.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

// ---- Receiving ----

// A received frame that counts against the receive queue's limit until its
// listener call has returned, or until it is dropped at shut-down.
class WebSocketConnect::CountedFrameItem : public MsgHandleWorkItem {
public:
    CountedFrameItem(std::string frame, WebSocketConnect* owner, size_t cost, unsigned serial)
        : MsgHandleWorkItem(std::move(frame), owner, serial), mConnect(owner), mCost(cost) {}
    // Runs after handling as well as on dropping, so the cost added in onMessage is taken off once
    // on either path. The channel must still exist at this point.
    ~CountedFrameItem() override { mConnect->frameDone(mCost); }

private:
    WebSocketConnect* mConnect;
    size_t mCost;
};

// Runs on the I/O thread and returns true when this frame filled the queue and the caller has to
// pause reading. Frames of outdated connections are dropped.
bool WebSocketConnect::onMessage(unsigned serial, std::string payload) {
    if (serial != mSerial.load()) return false;
    mLastFrameMs.store(steadyMs());  // any frame, a pong or an event, shows the server alive
    mPingWaitSinceMs.store(0);
    // The fixed overhead per frame makes a crowd of tiny frames reach the limit too.
    const size_t cost = payload.size() + kQueuedFrameOverheadBytes;
    bool pause = false;
    {
        std::lock_guard<std::mutex> lock(mReceiveMutex);
        // Counted before the frame is queued. The worker could otherwise finish it and subtract
        // its cost first, and the unsigned sum would wrap.
        mQueuedBytes += cost;
        mQueuedPeakBytes = std::max(mQueuedPeakBytes, mQueuedBytes);
        // Tested after adding, so the sum can pass the limit by part of one frame: at a limit of
        // 1000, 900 queued bytes and a cost of 300 give 1200 and a pause.
        if (!mReadPaused && mQueuedBytes >= mReceiveLimit) {
            mReadPaused = true;
            // Lets forgetPausedConnection recognise whose pause this is when a connection ends.
            mPausedSerial = serial;
            pause = true;
        }
    }
    mMsgQueue->asyncRun(new CountedFrameItem(std::move(payload), this, cost, serial));
    if (pause) LogInfo(kModule, "receive queue full: reading paused");
    return pause;
}

void WebSocketConnect::frameDone(size_t cost) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(mReceiveMutex);
        mQueuedBytes -= cost;
        // Reading resumes at half the limit, so it does not switch with every frame: paused at 1
        // MiB, it goes on at 512 KiB. The posted flag keeps further frames from queueing the same
        // job again.
        if (mReadPaused && !mResumePosted && mQueuedBytes <= mReceiveLimit / 2) {
            mResumePosted = true;
            post = true;
        }
    }
    // The paused connection belongs to the I/O thread, so the job goes there. It also runs after
    // the handler that asked for the pause has returned, so a resume cannot overtake its pause.
    if (post) boost::asio::post(mTransport->io, [this] { resumeReading(false); });
}

// Runs on the I/O thread. With force, as close() uses it, reading goes on however full the queue
// is.
void WebSocketConnect::resumeReading(bool force) {
    {
        std::lock_guard<std::mutex> lock(mReceiveMutex);
        if (!force) mResumePosted = false;
        // Judged afresh, since the connection may have ended or the queue filled again after the
        // job was posted. The posted flag is already cleared, so a later frame can post anew.
        if (!mReadPaused || (!force && mQueuedBytes > mReceiveLimit / 2)) return;
        mReadPaused = false;
    }
    LogInfo(kModule, "receive queue drained: reading resumed");
    mTransport->resumeReading();
}

// Lets go of a paused connection that has ended, so it can be freed. A resume still on its way
// then finds no pause and does nothing.
void WebSocketConnect::forgetPausedConnection(unsigned serial) {
    std::lock_guard<std::mutex> lock(mReceiveMutex);
    if (mReadPaused && mPausedSerial == serial) {
        mReadPaused = false;
        mTransport->pausedConnection.reset();
    }
}

// Includes the frame the listener is working on, since its cost is taken off when the item is
// deleted.
size_t WebSocketConnect::receiveQueueBytes() const {
    std::lock_guard<std::mutex> lock(mReceiveMutex);
    return mQueuedBytes;
}

size_t WebSocketConnect::receiveQueuePeakBytes() const {
    std::lock_guard<std::mutex> lock(mReceiveMutex);
    return mQueuedPeakBytes;
}

bool WebSocketConnect::isReadingPaused() const {
    std::lock_guard<std::mutex> lock(mReceiveMutex);
    return mReadPaused;
}

int WebSocketConnect::getEventId(const std::string& text) { return eventIdOf(text); }

// Takes the first quoted string as the event name, so 42["lesson start", ...] gives 7. Missing
// quotes, an empty name and an unknown name give -1.
int WebSocketConnect::eventIdOf(std::string_view text) {
    const size_t open = text.find('"');
    if (open == std::string_view::npos) return -1;
    const size_t end = text.find('"', open + 1);
    if (end == std::string_view::npos || end == open + 1) return -1;
    const std::string_view name = text.substr(open + 1, end - open - 1);
    for (const EventName& event : kEvents) {
        if (name == event.name) return event.id;
    }
    return -1;
}

// Serial 0 stands for no connection: the frame reaches the listener, but it neither confirms kept
// frames nor counts as a catch-up for them.
void WebSocketConnect::handleMessage(const std::string& frame) { handleFrame(frame, 0); }

void WebSocketConnect::handleFrame(const std::string& frame, unsigned serial) {
    LogInfo(kModule, "handleMessage->%s", frame.c_str());
    // A bare 3 is the pong to our ping and has no event for the listener.
    if (frame == "3") {
        if (serial != 0) onPong(serial);
        return;
    }
    // Frames without an array, such as open or acknowledge packets, end here.
    const size_t bracket = frame.find('[');
    if (bracket == std::string::npos) return;
    // The event text is read where the frame lies: no copy of the frame.
    const std::string_view text = std::string_view(frame).substr(bracket);
    dispatch(eventIdOf(text), text, mListener.load(), serial);
}

// Parses one event and makes the matching listener call. The listener was read once by the caller,
// so it stays the same for the whole event; it may be null, and then events that also change the
// channel's own state mostly still do so.
void WebSocketConnect::dispatch(int eventId, std::string_view view,
                                WebSockectListener* listener, unsigned serial) {
    if (eventId == 6) {
        // The channel's bulk: read straight from the frame.
        if (!listener) return;
        WhiteBoardDataAction action;
        action.parseFromEventText(view.data(), view.size());
        listener->onWhiteBoardData(action);
        return;
    }
    // The other parsers take a string, so these rarer events are copied.
    const std::string text(view);
    switch (eventId) {
        case 0:
            if (listener) listener->onChatMessage(MessageNode(text));
            break;
        case 1: {
            const ChatMsgList list(text);
            // Noted even without a listener, because the resend after the pong depends on it.
            if (serial != 0) noteChatCatchUp(serial, list);
            if (listener) listener->onChatMessageList(list);
            break;
        }
        case 2:
            if (listener) listener->onUserConnect(ConnectOfUserInfoNode(text));
            break;
        case 3:
            if (listener) listener->onUserDisconnect(ConnectOfUserInfoNode(text));
            break;
        case 4:
            if (listener) listener->onUserLeaveRoom(RoomOfUserInfoNode(text));
            break;
        case 7: {
            // Stops the probing in the keep-alive loop.
            mbLessonStarted.store(true);
            const int64_t start = parseEventInt64(text);
            if (listener) listener->onLessonStart(start);
            break;
        }
        case 8: {
            // Without a listener the end is not recorded either, so a later message can still
            // report it.
            if (!listener) break;
            // Fetched before the record is locked, so the two mutexes are not nested.
            const std::string uid = connectLessonUid();
            bool report = false;
            {
                LastLesson& last = lastLesson();
                std::lock_guard<std::mutex> lock(last.mutex);
                LogInfo(kModule, "onLessonEnd lastLessonUid =%s, mConnectLessonUid = %s",
                        last.uid.c_str(), uid.c_str());
                // Repeated ends of the same lesson are reported once. Just the last uid is
                // remembered, so ends of A, B and A again give three reports.
                report = last.uid != uid;
                last.uid = uid;
            }
            if (report) listener->onLessonEnd();
            break;
        }
        case 9: {
            // Sent before the parsing, so the listener knows that data is coming while a long list
            // is still being read.
            if (listener) listener->onWhiteBoardCatchUpBegin();
            std::vector<WhiteBoardDataAction> actions;
            const auto begin = std::chrono::steady_clock::now();
            parseWhiteBoardCatchUpData(text, actions);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - begin);
            LogInfo(kModule, "getWhiteBoardCatchupData1 time %d", static_cast<int>(elapsed.count()));
            if (serial != 0) noteWhiteBoardCatchUp(serial, actions);
            if (listener) listener->onWhiteBoardCatchUpData(actions);
            break;
        }
        case 10: {
            std::string file;
            std::string type;
            double dragtime = 0.0;
            parseVoiceFileEvent(text, file, type, dragtime);
            static const char* const kVoiceTypes[] = {"upload", "play", "pause", "close",
                                                      "dragtime"};
            // The position in the table is the number the listener gets, so "pause" arrives as 2.
            // The drag time is passed on with "dragtime" alone, and an unknown type makes no call.
            for (int op = 0; op < 5; ++op) {
                if (type != kVoiceTypes[op]) continue;
                if (listener) listener->onVoiceFile(file.c_str(), op, op == 4 ? dragtime : 0.0);
                break;
            }
            break;
        }
        case 11:
            if (listener) listener->onImageReceiver(ImageReceiverNode(text));
            break;
        case 12:
            if (listener) listener->onUpdateDevice(UpdateDeviceNode(text));
            break;
        case 13:
            if (listener) listener->onAudioChannel(AudioChannelNode(text));
            break;
        case 14:
            if (listener) listener->onWebRTCMessage(WebRTCMessageNode(text));
            break;
        case 15:
            if (listener) listener->onWebRTCJoin(WebRTCJoin(text));
            break;
        case 16:
            if (listener) listener->onWebRTCUserJoinRoom(WebRTCUserJoinRoom(text));
            break;
        case 17:
            if (listener) listener->onTurnServers(TurnServers(text));
            break;
        case 18:
            if (listener) listener->onStunServers(STurnServers(text));
            break;
        case 20: {
            std::string uid;
            parseDebugLessonUid(text, uid);
            if (listener) listener->onGoDebugLesson(uid.c_str());
            break;
        }
        case 21:
            if (listener) listener->onCheckRecord();
            break;
        case 22:
            if (listener) listener->onStartRecord(parseEventInt64(text));
            break;
        case 23: {
            std::string type;
            parseConnectType(text, type);
            if (listener) listener->onConnectType(type.c_str());
            break;
        }
        case 24:
            if (listener) listener->onUserKicked(RemoteLogin(text));
            break;
        case 25: {
            std::string file;
            std::string type;
            double dragtime = 0.0;
            int width = 0;
            int height = 0;
            parseVideoFileEvent(text, file, type, dragtime, width, height);
            static const char* const kVideoTypes[] = {"upload", "play", "pause", "dragtime",
                                                      "close"};
            // The order differs from the voice table: here "dragtime" is 3 and "close" is 4, so
            // the two tables cannot be shared. Width and height are passed on with "upload" and
            // are 0 otherwise.
            for (int op = 0; op < 5; ++op) {
                if (type != kVideoTypes[op]) continue;
                const int w = op == 0 ? width : 0;
                const int h = op == 0 ? height : 0;
                if (listener)
                    listener->onVideoFile(file.c_str(), op, op == 3 ? dragtime : 0.0, w, h);
                break;
            }
            break;
        }
        // Unknown events arrive as -1 and are ignored.
        default:
            break;
    }
}
