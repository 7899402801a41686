// The frames a lesson sends on its socket. Each operation writes one socket.io
// event and hands it to the socket, which sends it only while it is open.
// Values from callers are JSON-escaped where they go into the frame.
#include <cstdio>

#include "connect_manager.h"
#include "json_reading.h"
#include "websocket_log.h"

namespace {

// Builds the text of each event and passes it to socket_, whose result 0 means success; the bool
// operations return true for it. Chat lines and whiteboard actions also go to the socket while it
// keeps user frames for a lost link, whereas lesson start and end need an open one. The device
// report is measured and sent on a pool worker. Frames start with 42, the engine.io message and
// socket.io event marks, and a further digit is the acknowledgement id.
constexpr const char* kModule = "ConnectManager";

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

std::string escaped(const std::string& text) { return lmws::json::escape(text); }

// "%lf" of the drag time.
std::string sixDecimals(double value) {
    // Six digits follow the point, so 12.5 gives "12.500000"; snprintf keeps the text within the
    // buffer.
    char number[64];
    snprintf(number, sizeof(number), "%lf", value);
    return number;
}

// The voice and video playback frames; empty for an operation outside 0..4.
std::string fileStatusFrame(const char* event, const std::string& fileName, int operation,
                            double dragtime, const std::string& sizeFields) {
    // Indexed by the operation, so the order must match the values of both operator enums.
    // "dragtime" is written by its own branch below, but its entry keeps "close" at index 4.
    static const char* const kTypes[] = {"upload", "play", "pause", "dragtime", "close"};
    if (operation < 0 || operation > 4) return std::string();
    const std::string head = std::string("423[\"") + event + "\", {";
    // Dragging names the file under "url" where the other operations use "fileName".
    if (operation == 3) {
        return head + "\"url\": \"" + escaped(fileName) + "\",\"type\":\"dragtime\",\"dragtime\":" +
               sixDecimals(dragtime) + "}]";
    }
    // Playing a.mp3 as a voice file gives 423["receive voice file",
    // {"fileName":"a.mp3","type":"play"}]. sizeFields must bring its own leading comma, as it
    // follows the closing quote directly.
    return head + "\"fileName\":\"" + escaped(fileName) + "\",\"type\":\"" + kTypes[operation] +
           "\"" + (operation == 0 ? sizeFields : std::string()) + "}]";
}

}  // namespace

// The device report, sent from a pool worker after the two measurements it carries.
class SendDevicesWorkItem : public WorkItem {
public:
    SendDevicesWorkItem(const SendDeviceNode& node, ConnectManager* manager)
        : mNode(node), mManager(manager) {}

    void run() override {
        // Tested first so that no measurement is made for a closed socket. The manager is borrowed
        // and must outlive the queued item.
        if (!mManager->isConnected()) return;
        mNode.setPingTime(mManager->pingServer());
        std::string network;
        mManager->getIpInfo(network);
        mNode.setPingInfo(network.c_str());
        const std::string report = mNode.toJsonString();
        if (report.empty()) {
            LogError(kModule, "sendDevices: the report does not fit its limits, not sent");
            return;
        }
        mManager->socket_.sendMessage("421" + report);
    }

private:
    SendDeviceNode mNode;
    ConnectManager* mManager;
};

int ConnectManager::joinRoom() {
    // For a lesson uid of u7 the frame is 420["join","signal u7"].
    return socket_.sendMessage("420[\"join\",\"signal " + escaped(currentLessonUid()) + "\"]");
}

int ConnectManager::goDebugLesson(const char* uid) {
    // Null has to be caught before escaped(), which would build a std::string from it.
    if (uid == nullptr || *uid == '\0') return -1;
    return socket_.sendMessage("420[\"go debug lesson\",{\"uid\":\"" + escaped(uid) + "\"}]");
}

int ConnectManager::sendWebRTCMessage(const WebRTCMessageNode& node) {
    WebRTCMessageNode copy(node);
    const std::string text = textOf(copy.toJsonString());
    // A type without a form, or a text past the writer's limit, writes nothing.
    if (text.empty()) {
        LogError(kModule, "sendWebRTCMessage: nothing written for type %s",
                 textOf(copy.type.toString()).c_str());
        return -1;
    }
    return socket_.sendMessage("42" + text);
}

// The callback is handed on only after a send that returned 0; when not connected or when the send
// fails, it is not called.
void ConnectManager::startLesson(std::function<void(int)> callback) {
    if (!isConnected()) {
        LogError(kModule, "startLesson return because is not connected");
        return;
    }
    const int sent = socket_.sendMessage("42[\"lesson start\"]");
    LogInfo(kModule, "startLesson sendMsg = %d", sent);
    if (sent == 0)
        startDeductPoints(callback);
    else
        LogError(kModule, "startLesson error not startDeductPoints");
}

void ConnectManager::endLesson() {
    if (!isConnected()) {
        LogError(kModule, "endLesson return because is not connected");
        return;
    }
    const int sent = socket_.sendMessage("42[\"lesson end\"]");
    LogInfo(kModule, "endLesson sendMsg = %d", sent);
}

// Returns the result of the send, or -1 when not connected; the answer to the check is not waited
// for.
int ConnectManager::supportAudioRecord() {
    if (!isConnected()) {
        LogError(kModule, "supportAudioRecord return because is not connected");
        return -1;
    }
    const int sent = socket_.sendMessage("42[\"record check\", {}]");
    LogInfo(kModule, "supportAudioRecord sendMsg = %d", sent);
    return sent;
}

bool ConnectManager::sendChatMessage(const char* text) {
    const std::string message = textOf(text);
    // While the lesson's link is down the line is kept for the next connection.
    if (!isConnected() && !socket_.keepsUserFrames()) {
        LogError(kModule, "sendChatMessage %s return not connect", message.c_str());
        return false;
    }
    // Copied so that dataMutex_ is free again before the socket is called.
    LoadBaseInfo user;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        user = loadBaseInfo_;
    }
    const int sent = socket_.sendChatMessage(user, mobile(), message);
    LogInfo(kModule, "sendChatMessage sendChatMsg %s ret= %d", message.c_str(), sent);
    return sent == 0;
}

// The text goes out as given, without prefix or escaping, so the caller must pass a complete frame
// such as 42["lesson end"].
bool ConnectManager::sendMessage(const char* text) {
    if (!isConnected()) return false;
    return socket_.sendMessage(textOf(text)) == 0;
}

bool ConnectManager::sendWhiteBoardData(const WhiteBoardDataAction& action) {
    const std::string text = action.toJsonString();
    if (!isConnected() && !socket_.keepsUserFrames()) {
        LogError(kModule, "sendWhiteBoardData %s return not connect", text.c_str());
        return false;
    }
    // An empty text means the action could not be written; "42" alone would be a frame without an
    // event.
    if (text.empty()) return false;
    return socket_.sendMessage("42" + text) == 0;
}

void ConnectManager::sendAudioStatus(const std::string& fileName, _AudioOperatorType operation,
                                     double dragtime) {
    if (fileName.empty()) return;
    const std::string frame =
        fileStatusFrame("receive voice file", fileName, operation, dragtime, std::string());
    if (!frame.empty()) socket_.sendMessage(frame);
}

void ConnectManager::sendVideoStatus(const std::string& fileName, _VideoOperatorType operation,
                                     double dragtime, const int& width, const int& height) {
    if (fileName.empty()) return;
    // Built for each operation, but fileStatusFrame adds it only to an upload, operation 0.
    const std::string size =
        ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height);
    const std::string frame =
        fileStatusFrame("receive video file", fileName, operation, dragtime, size);
    if (!frame.empty()) socket_.sendMessage(frame);
}

// true means that the report was queued, not sent; the worker may still drop it.
bool ConnectManager::sendDevices(const SendDeviceNode& node) {
    dispatchWorkItem(new SendDevicesWorkItem(node, this), 0);
    return true;
}

void ConnectManager::sendLoadSlides(const std::string& slideId, const std::string& name,
                                    int pageCount, int pageIndex, double ratio) {
    WhiteBoardDataAction load(0, 0, -1, "!load-slides", true);
    WhiteBoardDataAction::Param param;
    // The parameters are positional: slide id, page count, ratio, name. Their order is part of the
    // message.
    param.setString(slideId.c_str());
    load.addParam(param);
    param.setInt(pageCount);
    load.addParam(param);
    param.setDouble(ratio);
    load.addParam(param);
    param.setString(name.c_str());
    load.addParam(param);
    sendWhiteBoardData(load);

    WhiteBoardDataAction pageSwitch(0, 0, -1, "!switch-slide", true);
    // The page switch goes second, so that the index applies to the set just loaded.
    param.setInt(pageIndex);
    pageSwitch.addParam(param);
    sendWhiteBoardData(pageSwitch);

    // The local board shows the set as the remote one does, sent or not.
    if (WebSocketConnect::WebSockectListener* listener = listener_.load()) {
        // Both calls use the one pointer loaded above, so a listener change in between cannot
        // split the pair.
        listener->onWhiteBoardData(load);
        listener->onWhiteBoardData(pageSwitch);
    }
}
