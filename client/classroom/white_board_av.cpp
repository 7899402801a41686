// The classroom's audio/video path: the choice between the own peer-connection
// path (tandema) and the RTC wrapper's room, the peer slots and their WebRTC
// signalling, the ICE servers, the own camera and microphone switches, the
// video panels' visibility and the teardown.
//
// The peer lock guards the slots, the peer table and the WebRTC session id.
// It is held while calling tandema: the library never calls back inside a
// call (see README.md), so its callback taking the lock cannot deadlock.
#include <sys/time.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "lm_orvex_sdk.h"
#include "peer_signal.h"
#include "websocket_log.h"
#include "white_board_dlg.h"

namespace SOUI {

namespace {

constexpr const char* kLog = "WhiteBoardDlg";

// Copies text into a fixed field, cut so the zero byte fits.
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
    // Clearing the whole field first means a shorter text leaves nothing of a longer one behind,
    // and null text gives an empty field. strncpy then writes at most N - 1 bytes, so the last
    // byte stays zero.
    std::memset(field, 0, N);
    if (!text) return;
    std::strncpy(field, text, N - 1);
}

// Copies a session description into its field with each literal "\r\n" (a
// peer that escapes twice sends its line breaks so) turned back into a line
// break, in one pass. False, with the field left empty, when the result does
// not fit with its zero byte: a description cut short can still be taken and
// then fail the call for no visible reason.
template <size_t N>
bool CopyDescription(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    size_t at = 0;
    // Null text is treated as empty and succeeds, leaving an empty field.
    for (const char* p = text ? text : ""; *p != '\0';) {
        // Looks for the four characters backslash, r, backslash, n. strncmp stops at the zero
        // byte, so a text that ends in the middle of the sequence is not read past its end and is
        // copied as it stands.
        const bool escaped = std::strncmp(p, "\\r\\n", 4) == 0;
        // Counts the bytes to be written, not those read: four escaped characters need two. With N
        // = 8 and at = 6, a line break is refused (8 > 7) while a single character still fits (7 >
        // 7 is false).
        if (at + (escaped ? 2 : 1) > N - 1) {
            std::memset(field, 0, N);
            return false;
        }
        if (escaped) {
            field[at++] = '\r';
            field[at++] = '\n';
            p += 4;
        } else {
            field[at++] = *p++;
        }
    }
    return true;
}

// Null equals nothing, not even another null, so an absent role or id never passes as a match.
bool Same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Turns a null string into "", so the result can go straight to strlen, std::string or a %s.
const char* Text(const WebSocketString& value) { return value.toString() ? value.toString() : ""; }

// The local time's minute, second and millisecond.
void LocalMinuteSecondMs(int& minute, int& second, int& ms) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    minute = local.tm_min;
    second = local.tm_sec;
    ms = static_cast<int>(now.tv_usec / 1000);
}

}  // namespace

// ---- uids ----

unsigned int CWhiteBoardDlg::StudentUid(const char* mobile) {
    // A number that is not one, or does not fit 64 bits, counts as 0.
    const double value = mobile ? std::strtod(mobile, nullptr) : 0.0;
    // The range is tested before the cast because converting a double that uint64_t cannot hold is
    // undefined. 1.8e19 lies just below 2^64, and NaN and infinity are caught by isfinite.
    const uint64_t number = std::isfinite(value) && value >= 0 && value < 1.8e19 ? static_cast<uint64_t>(value) : 0;
    // Keeps the last nine digits, then lifts small values so the uid has nine digits:
    // "13812345678" gives 812345678, while "13012345678" leaves 12345678 and becomes 112345678.
    // Null gives 100000000. The result is at least 100000000, which PanelRuleHolds counts as the
    // student side.
    unsigned int uid = static_cast<unsigned int>(number % 1000000000ULL);
    if (uid < 100000000U) uid += 100000000U;
    return uid;
}

// Builds a six-digit uid from the clock. 12 min 34 s 567 ms reads "1234567" and the remainder
// drops the first digit: 234567. 10 min 2 s 3 ms leaves 2003, lifted to 102003. The range 100000
// to 999999 lies between the two ranges of PanelRuleHolds, so such a uid belongs to neither side.
unsigned int CWhiteBoardDlg::TimeUid(int minute, int second, int millisecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%03d", minute, second, millisecond);
    unsigned int uid = static_cast<unsigned int>(std::strtoul(text, nullptr, 10) % 1000000UL);
    if (uid < 100000U) uid += 100000U;
    return uid;
}

// ---- path choice (slot 18, message thread) ----

void CWhiteBoardDlg::onAudioChannel(const AudioChannelNode& node) {
    // Stays false until the peer branch below has run to its end, so a switch to the wrapper's
    // room leaves it false.
    m_bPeerPathChosen = false;
    const int type = node.getType();
    m_nAVChannelType = type;
    PostMessage(kMsgLessonInfo, 0, 0);
    // kShowVideoPanels makes OnRepaintVideo show both panels again, so a panel hidden by a mute on
    // the former path does not stay hidden on the new one.
    PostMessage(kMsgRepaintVideo, kShowVideoPanels, 0);
    LogInfo(kLog, " CWhiteBoardDlg::onAudioChannel select channel is:%d \n", type);
    if (type == AudioChannelNode::AUDIO_CHANNEL_TAVIRA) {
        Orvex_LeaveRoom();
        // The ready flag is set by the library's TANDEMA_EVENT_MODULE_READY and cleared by
        // TearDownAV, so choosing this path again does not start a running module a second time.
        if (!m_bWebrtcModuleReady) InitWebrtcModule(0, 0);
        // m_bPeerJoined is set by onWebRTCJoin, so a repeated choice of this path does not join
        // again once the room has answered.
        if (!m_bPeerJoined && m_pConnectManager) m_pConnectManager->joinRoom();
        m_bPeerPathChosen = true;
        return;
    }
    if (type != AudioChannelNode::AUDIO_CHANNEL_ORVEX) return;
    // Ends the peer connections before the wrapper's room is entered. The WebRTC module and the
    // ICE lists are kept, so a later change back can use them.
    if (m_bPeerJoined) ClosePeerConnections();
    const std::string channel = Text(m_lesson.uid);
    // The second argument is the uid that the other members' PanelRuleHolds sorts by: 1 and 2 fall
    // in its teacher range, StudentUid in its student range and TimeUid in neither. Other load
    // types enter no room.
    switch (m_LoadType) {
    case 2:
        if (m_nLessonKind == 2) {
            Orvex_EnterRoom(channel.c_str(), 2);
        } else {
            // Both own tracks are muted before the room is entered. The other order would leave a
            // moment in the room with camera and microphone on.
            Orvex_MuteLocalVideo(1);
            Orvex_MuteLocalAudio(1);
            int minute = 0, second = 0, ms = 0;
            LocalMinuteSecondMs(minute, second, ms);
            Orvex_EnterRoom(channel.c_str(), TimeUid(minute, second, ms));
        }
        break;
    case 0:
        Orvex_EnterRoom(channel.c_str(), 1);
        break;
    case 1:
        Orvex_EnterRoom(channel.c_str(), StudentUid(m_strMobile.c_str()));
        break;
    default:
        break;
    }
}

// ---- ICE servers (slots 23, 24, message thread) ----

void CWhiteBoardDlg::onTurnServers(const TurnServers& servers) {
    // The lists are read under the same lock by GiveIceServersLocked. Entries are added to what is
    // there, so a second message extends the list; TearDownAV empties it. Servers have to arrive
    // before the first peer takes a slot, because the lists are handed over once.
    std::lock_guard<std::mutex> lock(m_peerLock);
    for (unsigned int i = 0; i < servers.getTunerServerCount(); ++i) {
        auto entry = std::make_unique<IceServerEntry>();
        entry->kind = TANDEMA_ICE_TURN;
        entry->address = servers.getUrlOf(i);
        entry->user = servers.getUserNameOf(i);
        entry->credential = servers.getCredentialOf(i);
        m_turnServers.push_back(std::move(entry));
    }
}

void CWhiteBoardDlg::onStunServers(const STurnServers& servers) {
    std::lock_guard<std::mutex> lock(m_peerLock);
    for (unsigned int i = 0; i < servers.getServerCount(); ++i) {
        auto entry = std::make_unique<IceServerEntry>();
        entry->kind = TANDEMA_ICE_STUN;
        // A STUN entry carries an address alone; its user and credential fields remain empty in
        // the array built later.
        entry->address = servers.getServerUrlOf(i);
        m_stunServers.push_back(std::move(entry));
    }
}

// Flattens both lists into the library's fixed-size records, STUN entries first and TURN entries
// after them. The caller must hold the peer lock, since the lists may otherwise grow between
// sizing the array and filling it.
std::vector<TandemaIceServer> CWhiteBoardDlg::IceServerArray() const {
    // Value-initialised: every byte not filled below is zero.
    std::vector<TandemaIceServer> array(m_stunServers.size() + m_turnServers.size());
    size_t i = 0;
    for (const auto& stun : m_stunServers) {
        // The index moves on in the last copy for an entry, here and in the TURN loop. A field
        // added to either loop has to be copied before that line.
        array[i].kind = TANDEMA_ICE_STUN;
        CopyField(array[i++].url, stun->address.c_str());
    }
    for (const auto& turn : m_turnServers) {
        array[i].kind = TANDEMA_ICE_TURN;
        CopyField(array[i].url, turn->address.c_str());
        CopyField(array[i].username, turn->user.c_str());
        CopyField(array[i++].credential, turn->credential.c_str());
    }
    return array;
}

// Call with the peer lock held. m_peerLock is a plain std::mutex, so taking it again in here would
// deadlock.
void CWhiteBoardDlg::GiveIceServersLocked(const char* logPrefix) {
    // One handover per module start: TearDownAV resets the flag along with the module. Empty lists
    // count as a handover too, with a count of 0.
    if (m_bIceServersGiven) return;
    const std::vector<TandemaIceServer> array = IceServerArray();
    LogInfo(kLog, "%s stuncount+turncount=%d \n", logPrefix, static_cast<int>(array.size()));
    InitTurnSerUrl(array.data(), static_cast<int>(array.size()));
    m_bIceServersGiven = true;
}

// ---- connect type (slot 29, message thread) ----

void CWhiteBoardDlg::onConnectType(const char* type) {
    if (m_nAVChannelType != AudioChannelNode::AUDIO_CHANNEL_TAVIRA) return;
    // Mode 2 makes OnPeerLibraryEvent hold back local candidates that are not relayed. Any other
    // type text leaves the mode as it was, yet the connections below are still closed. The mode is
    // set first so that candidates gathered afterwards meet the new rule.
    if (Same(type, "p2p")) m_nIceFilterMode = 1;
    else if (Same(type, "turnserver")) m_nIceFilterMode = 2;
    if (!m_bPeerJoined) return;
    ClosePeerConnections();
    if (m_pConnectManager) {
        // "leave" has to go out before stopConnect, while there is still a connection to carry it.
        m_pConnectManager->sendMessage("42[\"leave\"]");
        m_pConnectManager->stopConnect();
    }
}

// ---- peer slots ----

WebRtcPeerSlot* CWhiteBoardDlg::PeerSlotById(int peerId) {
    // Does not look at `used`, so a slot that has been released is still found by its id, with its
    // client and session ids blank.
    for (WebRtcPeerSlot& slot : m_wertcpeer)
        if (slot._psid == peerId) return &slot;
    return nullptr;
}

// An empty id is refused up front, so a message without a sender matches no slot. The caller holds
// the peer lock for as long as it uses the returned pointer.
WebRtcPeerSlot* CWhiteBoardDlg::PeerSlotByClient(const char* clientId) {
    if (!clientId || !*clientId) return nullptr;
    for (WebRtcPeerSlot& slot : m_wertcpeer)
        if (slot.used && std::strcmp(slot.clientId, clientId) == 0) return &slot;
    return nullptr;
}

// Finds a slot without reserving it. The caller sets `used` under the same hold of the peer lock,
// or two joins could get the same slot.
WebRtcPeerSlot* CWhiteBoardDlg::FreePeerSlot() {
    for (WebRtcPeerSlot& slot : m_wertcpeer)
        if (!slot.used) return &slot;
    return nullptr;
}

// A missing panel becomes a null window, the same value that is passed on purpose for peers shown
// without a picture.
TandemaWindow CWhiteBoardDlg::PanelWindow(SRealWnd* panel) const {
    return panel ? reinterpret_cast<TandemaWindow>(panel->GetRealHwnd()) : nullptr;
}

// "clients" (slot 20, message thread): this client joined the peer room and
// offers to everyone already there.
void CWhiteBoardDlg::onWebRTCJoin(const WebRTCJoin& join) {
    if (m_nAVChannelType != AudioChannelNode::AUDIO_CHANNEL_TAVIRA) return;
    // Held to the end of the method. A library event raised on another thread by
    // InitPeerConnection therefore waits until the slots are completely filled.
    std::lock_guard<std::mutex> lock(m_peerLock);
    m_bPeerJoined = true;
    TandemaDevice* cameras = nullptr;
    GetVideoDeviceList(&cameras);
    // The array is the caller's to delete. The pointer starts as null, so deleting is harmless if
    // no list was set.
    delete[] cameras;
    const unsigned int count = join.getClientsCount();
    m_bAllPeersLeft = count == 0;
    // One session id serves all peers we offer to during this stay in the room.
    // ClosePeerConnections and TearDownAV clear it, so the next join gets a fresh one.
    if (m_strWebrtcSid.empty()) {
        LogInfo(kLog, " CWhiteBoardDlg::onWebRTCJoin sid is null generate new one \n");
        m_strWebrtcSid = WebRTCMessageNode::generateSid();
        LogInfo(kLog, " CWhiteBoardDlg::onWebRTCJoin generate new one %s \n", m_strWebrtcSid.c_str());
    }
    LogInfo(kLog, " CWhiteBoardDlg::onWebRTCJoin other client count = %d \n", static_cast<int>(count));
    if (count == 0) return;
    LogInfo(kLog, " CWhiteBoardDlg::onWebRTCJoin  client list not empty \n");
    for (unsigned int i = 0; i < count; ++i) {
        const char* id = Text(join.getClientAt(i).id);
        LogInfo(kLog, " CWhiteBoardDlg::onWebRTCJoin  client list[%d] clientid = %s \n", static_cast<int>(i), id);
        bool watcher = false;
        // The client list has ids only; the role is looked up by id in the separate user list. A
        // client that is not listed there counts as no watcher.
        for (unsigned int u = 0; u < join.getUsersCount(); ++u) {
            const WebRTCJoin::User& user = join.getUserAt(u);
            if (Same(Text(user.id), id) && Same(Text(user.role), "watcher")) watcher = true;
        }
        if (watcher) {
            LogInfo(kLog, " CWhiteBoardDlg::onWebRTCJoin  clientid = %s is watcher drop \n", id);
            continue;
        }
        // A repeated "clients" message reaches this point for peers that already have a slot.
        // Skipping them keeps one connection per client.
        if (PeerSlotByClient(id)) {
            LogInfo(kLog, " CWhiteBoardDlg::onWebRTCJoin  client find in peermap clientid = %s \n", id);
            continue;
        }
        WebRtcPeerSlot* slot = FreePeerSlot();
        if (!slot) continue;
        // Has to come before InitPeerConnection, so the servers are known when the first
        // connection is made. For later peers it returns at once.
        GiveIceServersLocked(" CWhiteBoardDlg::onWebRTCJoin ");
        CopyField(slot->clientId, id);
        CopyField(slot->sessionId, m_strWebrtcSid.c_str());
        slot->used = true;
        // Read when the library reports TANDEMA_EVENT_READY_FOR_OFFER: we are the newcomer here,
        // so this side offers. onWebRTCUserJoinRoom sets the opposite, which keeps both ends from
        // offering at once.
        slot->createsOffer = true;
        if (m_LoadType == 0 || m_LoadType == 1) {
            for (unsigned int u = 0; u < join.getUsersCount(); ++u) {
                const WebRTCJoin::User& user = join.getUserAt(u);
                if (!Same(Text(user.id), id)) continue;
                // A seller outside lesson kind 2 is connected with two null windows, so that peer
                // takes neither video panel away from teacher and student.
                if (Same(Text(user.role), "seller") && m_nLessonKind != 2)
                    InitPeerConnection(slot->_psid, nullptr, nullptr, 2);
                else
                    InitPeerConnection(slot->_psid, PanelWindow(m_bigVedioPanle), PanelWindow(m_smallVedioPanle), 2);
            }
        } else if (m_LoadType == 2 && m_nLessonKind == 2) {
            LogInfo(kLog, " onwertcjoin DebugLessontype = %d \n", m_nLessonKind);
            InitPeerConnection(slot->_psid, PanelWindow(m_bigVedioPanle), PanelWindow(m_smallVedioPanle), 2);
        } else if (m_LoadType == 2) {
            LogInfo(kLog, " onwertcjoin test or formallesson = type = %d \n", m_nLessonKind);
            // Takes the first window entry not in use and stops there, so one client gets one
            // window. The client id stored in the entry is how ApplyPeerMuteRule later finds which
            // panel to hide.
            for (auto& [key, entry] : m_peerVideoWnds) {
                if (entry.used) continue;
                entry.used = true;
                CopyField(entry.clientId, id);
                InitPeerConnection(slot->_psid, nullptr, reinterpret_cast<TandemaWindow>(entry.hwnd), 1);
                break;
            }
        }
    }
}

// "user join room" (slot 21, message thread): a newcomer offers to us.
void CWhiteBoardDlg::onWebRTCUserJoinRoom(const WebRTCUserJoinRoom& user) {
    if (m_nAVChannelType != AudioChannelNode::AUDIO_CHANNEL_TAVIRA) return;
    std::lock_guard<std::mutex> lock(m_peerLock);
    const char* id = user.getId();
    if (Same(user.getRole(), "watcher")) {
        LogInfo(kLog, " CWhiteBoardDlg::onWebRTCUserJoinRoom  clientid = %s is watcher drop \n", id);
        return;
    }
    // The same client may be announced after it was already met in the "clients" list; its
    // existing slot and connection are left alone.
    if (PeerSlotByClient(id)) {
        LogInfo(kLog, " CWhiteBoardDlg::onWebRTCUserJoinRoom  client find in peermap clientid = %s \n", id);
        return;
    }
    WebRtcPeerSlot* slot = FreePeerSlot();
    if (!slot) return;
    LogInfo(kLog, " CWhiteBoardDlg::onWebRTCUserJoinRoom  find not use peer \n");
    GiveIceServersLocked(" CWhiteBoardDlg::onWebRTCUserJoinRoom ");
    // The session id is not filled in here: it belongs to the offering side and arrives with the
    // offer in onWebRTCMessage.
    CopyField(slot->clientId, id);
    slot->used = true;
    slot->createsOffer = false;
    LogInfo(kLog, " CWhiteBoardDlg::onWebRTCUserJoinRoom m_LoadType=%d \n", m_LoadType.load());
    const bool joinerSeller = Same(user.getRole(), "seller");
    if (m_LoadType == 0 || m_LoadType == 1) {
        // The same choice of windows as in onWebRTCJoin. Keep the two in step, or a peer's picture
        // would depend on who entered the room first.
        if (joinerSeller && m_nLessonKind != 2) {
            LogInfo(kLog, " CWhiteBoardDlg::onWebRTCUserJoinRoom  jianke m_wertcpeer[i]->_psid=%d \n", slot->_psid);
            InitPeerConnection(slot->_psid, nullptr, nullptr, 2);
        } else {
            LogInfo(kLog,
                    joinerSeller ? " CWhiteBoardDlg::onWebRTCUserJoinRoom  tiaoshike m_wertcpeer[i]->_psid=%d \n"
                                 : " CWhiteBoardDlg::onWebRTCUserJoinRoom  feijianke m_wertcpeer[i]->_psid=%d \n",
                    slot->_psid);
            InitPeerConnection(slot->_psid, PanelWindow(m_bigVedioPanle), PanelWindow(m_smallVedioPanle), 2);
        }
    } else if (m_LoadType == 2 && m_nLessonKind != 2) {
        LogInfo(kLog, " onwertcuserjoin test lesson or formal lessiontype = %d \n", m_nLessonKind);
        for (auto& [key, entry] : m_peerVideoWnds) {
            if (entry.used) continue;
            LogInfo(kLog, " onwertcuserjoin  jianke find not user peer \n");
            entry.used = true;
            CopyField(entry.clientId, id);
            InitPeerConnection(slot->_psid, nullptr, reinterpret_cast<TandemaWindow>(entry.hwnd), 1);
            break;
        }
    } else if (m_LoadType == 2) {
        LogInfo(kLog, " onwertcuserjoin DebugLessontype = %d \n", m_nLessonKind);
        InitPeerConnection(slot->_psid, PanelWindow(m_bigVedioPanle), PanelWindow(m_smallVedioPanle), 2);
    }
}

// ---- the library's callback (its threads, under the peer lock) ----

void CWhiteBoardDlg::SendPeerMessage(WebRTCMessageNode& node) {
    // Stamps the fields common to all outgoing peer messages onto the caller's node. Without a
    // connection manager the message is dropped silently.
    node.roomType = "video";
    node.prefix = "windows_native";
    if (m_pConnectManager) m_pConnectManager->sendWebRTCMessage(node);
}

void CWhiteBoardDlg::OnPeerLibraryEvent(int event, void* data) {
    std::lock_guard<std::mutex> lock(m_peerLock);
    const auto* record = static_cast<const TandemaPeerSignal*>(data);
    switch (event) {
    case TANDEMA_EVENT_MODULE_READY:
        m_bWebrtcModuleReady = true;
        // Posted, not called, because this runs on a library thread and the window's work belongs
        // to the UI thread.
        PostMessage(kMsgPeerModuleReady, 0, 0);
        break;
    case TANDEMA_EVENT_READY_FOR_OFFER:
        if (!record) break;
        for (WebRtcPeerSlot& slot : m_wertcpeer) {
            if (slot._psid != record->peer_id) continue;
            // Both sides get this event, but the side with createsOffer set answers it with an
            // offer. The other waits for the peer's offer to come in through onWebRTCMessage.
            if (slot.createsOffer) {
                LogInfo(kLog, "peer id = %s && peerclient id = %d should create offer \n", slot.clientId, slot._psid);
                CreateOffer(record->peer_id);
            } else {
                LogInfo(kLog, "peer id = %s && peerclient id = %d should not create offer \n", slot.clientId,
                        slot._psid);
            }
        }
        break;
    case TANDEMA_EVENT_LOCAL_DESCRIPTION: {
        if (!record) break;
        const WebRtcPeerSlot* slot = PeerSlotById(record->peer_id);
        WebRTCMessageNode node;
        // A peer id that matches no slot gives an empty receiver and session id; the message is
        // still sent.
        node.to = slot ? slot->clientId : "";
        node.sid = slot ? slot->sessionId : "";
        node.type = record->type;
        node.payloadType = record->type;
        // Raw: the writer escapes the line breaks as JSON wants them.
        node.sdp = std::string(record->sdp, strnlen(record->sdp, sizeof record->sdp)).c_str();
        SendPeerMessage(node);
        break;
    }
    case TANDEMA_EVENT_LOCAL_CANDIDATE: {
        if (!record) break;
        // strnlen bounds the read by the field's size, so a candidate that fills the field without
        // a zero byte is still read correctly.
        const std::string candidate(record->sdp, strnlen(record->sdp, sizeof record->sdp));
        // An ICE candidate line names its type: "typ relay" passes in mode 2, while "typ host" and
        // "typ srflx" are dropped. The peer is thus never told of a direct address.
        if (m_nIceFilterMode == 2 && candidate.find("relay") == std::string::npos) {
            LogInfo(kLog, "icetype = %d && content not realy match drop \n", m_nIceFilterMode);
            break;
        }
        const WebRtcPeerSlot* slot = PeerSlotById(record->peer_id);
        WebRTCMessageNode node;
        node.to = slot ? slot->clientId : "";
        node.sid = slot ? slot->sessionId : "";
        node.type = "candidate";
        node.payloadType = "candidate";
        node.candidate = candidate.c_str();
        node.sdpMid = std::string(record->sdp_mid, strnlen(record->sdp_mid, sizeof record->sdp_mid)).c_str();
        node.sdpMLineIndex = record->sdp_mline_index;
        SendPeerMessage(node);
        break;
    }
    case TANDEMA_EVENT_VIDEO_CHANGED:
        ++m_nPeerEvent19;
        // With wParam 0 the panels are redrawn but not shown, so a panel hidden by a remote mute
        // stays hidden when the video changes.
        PostMessage(kMsgRepaintVideo, 0, 0);
        break;
    default:
        break;
    }
}

// ---- incoming "message" (slot 19, message thread) ----

PeerSignalKind PeerSignalFromMessage(const WebRTCMessageNode& node, int peerId, TandemaPeerSignal* record) {
    // Zeroes the record first, so fields that a kind does not use, such as sdp_mid for a
    // description, are never left with stack contents.
    std::memset(record, 0, sizeof *record);
    record->peer_id = peerId;
    record->reserved = -1;
    const std::string type = Text(node.type);
    if (type == "offer" || type == "answer") {
        // Descriptions are refused when too long, whereas the candidate fields below are cut to
        // fit by CopyField.
        if (!CopyDescription(record->sdp, Text(node.sdp))) return PeerSignalKind::DescriptionTooLong;
        CopyField(record->type, type.c_str());
        return PeerSignalKind::Description;
    }
    if (type == "candidate") {
        CopyField(record->type, "candidate");
        CopyField(record->sdp, Text(node.candidate));
        CopyField(record->sdp_mid, Text(node.sdpMid));
        record->sdp_mline_index = node.sdpMLineIndex;
        return PeerSignalKind::Candidate;
    }
    // A mute counts for the track named "video" alone. The name SwitchOwnMicrophone sends for
    // audio ends up as None, and onWebRTCMessage then does nothing.
    if ((type == "mute" || type == "unmute") && Same(Text(node.name), "video"))
        return type == "mute" ? PeerSignalKind::MuteVideo : PeerSignalKind::UnmuteVideo;
    return PeerSignalKind::None;
}

void CWhiteBoardDlg::onWebRTCMessage(const WebRTCMessageNode& node) {
    std::lock_guard<std::mutex> lock(m_peerLock);
    // Messages are taken only from clients that hold a slot. Watchers were never given one, so
    // whatever they send ends here.
    WebRtcPeerSlot* slot = PeerSlotByClient(Text(node.from));
    if (!slot || slot->_psid == 0) return;
    TandemaPeerSignal record;
    const PeerSignalKind kind = PeerSignalFromMessage(node, slot->_psid, &record);
    if (kind == PeerSignalKind::DescriptionTooLong) {
        LogWarning(kLog, "%s from %s does not fit a record of %zu bytes: refused\n", Text(node.type), Text(node.from),
                   sizeof record.sdp - 1);
    } else if (kind == PeerSignalKind::Description) {
        // An offer brings the session id of the side that made it, and our answer must carry the
        // same one. An answer leaves the slot's id alone, because there the id is our own. It is
        // stored before SetRemoteSdp so that the local description that follows finds it in the
        // slot.
        if (Same(record.type, "offer")) {
            LogInfo(kLog, " webrtc message offer from   clientsid = %s \n", Text(node.sid));
            CopyField(slot->sessionId, Text(node.sid));
        }
        SetRemoteSdp(&record);
    } else if (kind == PeerSignalKind::Candidate) {
        AddIceCandidate(&record);
    } else if (kind == PeerSignalKind::MuteVideo || kind == PeerSignalKind::UnmuteVideo) {
        const bool mute = kind == PeerSignalKind::MuteVideo;
        MuteRemoteVideo(slot->_psid, mute ? 1 : 0);
        const char* from = Text(node.from);
        // The handler runs later on the UI thread, when the node may be gone, so it gets its own
        // copy of the id. OnRemoteVideo frees the copy with delete[]; if the post fails no handler
        // will run, and it is freed here.
        auto* copy = new char[std::strlen(from) + 1];
        std::strcpy(copy, from);
        if (!PostMessage(kMsgRemoteVideo, mute ? 0 : 1, reinterpret_cast<LPARAM>(copy))) delete[] copy;
    }
}

// ---- own camera and microphone (UI thread) ----

void CWhiteBoardDlg::SetPanelVisible(SRealWnd* panel, bool visible) {
    if (panel) panel->SetVisible(visible, true);
}

void CWhiteBoardDlg::SwitchOwnCamera(bool off) {
    // Read once into a local, so both tests below judge the same path even if the message thread
    // changes it meanwhile.
    const int type = m_nAVChannelType;
    if (type == AudioChannelNode::AUDIO_CHANNEL_ORVEX) {
        Orvex_MuteLocalVideo(off ? 1 : 0);
        SetPanelVisible(m_bigVedioPanle, !off);
        return;
    }
    if (type != AudioChannelNode::AUDIO_CHANNEL_TAVIRA) return;
    MuteLocalVideo(off ? 1 : 0);
    SetPanelVisible(m_bigVedioPanle, !off);
    // On this path the peers learn of the switch through our own message, which makes them hide or
    // show the picture on their side.
    TellPeersMuted(off, "video");
}

void CWhiteBoardDlg::SwitchOwnMicrophone(bool off) {
    const int type = m_nAVChannelType;
    if (type == AudioChannelNode::AUDIO_CHANNEL_ORVEX) {
        Orvex_MuteLocalAudio(off ? 1 : 0);
        return;
    }
    if (type != AudioChannelNode::AUDIO_CHANNEL_TAVIRA) return;
    MuteLocalAudio(off ? 1 : 0);
    // The peer's name for the microphone; it ignores it.
    TellPeersMuted(off, "auduio");
}

// "mute"/"unmute" of one of our tracks to every peer in a slot.
void CWhiteBoardDlg::TellPeersMuted(bool off, const char* track) {
    if (!m_pConnectManager) return;
    // SendPeerMessage does not lock, so it can be called with the peer lock held, as here and in
    // the library callback.
    std::lock_guard<std::mutex> lock(m_peerLock);
    for (const WebRtcPeerSlot& slot : m_wertcpeer) {
        if (!slot.used) continue;
        WebRTCMessageNode node;
        node.to = slot.clientId;
        node.sid = slot.sessionId;
        node.type = off ? "mute" : "unmute";
        node.name = track;
        SendPeerMessage(node);
    }
}

// ---- remote video muted (1160) and repaint (1154), UI thread ----

void CWhiteBoardDlg::ApplyPeerMuteRule(const char* clientId, bool visible) {
    std::lock_guard<std::mutex> lock(m_peerLock);
    // With these load types the remote picture is drawn in the small panel, so no lookup by client
    // is needed.
    if (m_LoadType == 0 || m_LoadType == 1 || (m_LoadType == 2 && m_nLessonKind == 2)) {
        SetPanelVisible(m_smallVedioPanle, visible);
        return;
    }
    if (m_LoadType != 2) return;
    for (const auto& [key, entry] : m_peerVideoWnds) {
        if (!entry.used || std::strcmp(entry.clientId, clientId) != 0) continue;
        // The entry holds a bare window handle; comparing it with both panels tells which one
        // shows this client. A client without an entry changes nothing.
        if (m_bigVedioPanle && entry.hwnd == m_bigVedioPanle->GetRealHwnd())
            SetPanelVisible(m_bigVedioPanle, visible);
        else if (m_smallVedioPanle && entry.hwnd == m_smallVedioPanle->GetRealHwnd())
            SetPanelVisible(m_smallVedioPanle, visible);
        return;
    }
}

bool CWhiteBoardDlg::PanelRuleHolds(unsigned int uid, bool big) const {
    // The uid alone tells the side: 1 and 2 are the fixed uids of onAudioChannel, and student uids
    // start at 100000000. With load type 0, uid 1 belongs to the big panel and uid 812345678 to
    // the small one; load type 1 swaps them. Uid 0 fits neither.
    const bool teacherSide = uid >= 1 && uid <= 99999;
    const bool studentSide = uid > 999999;
    switch (m_LoadType) {
    case 0:
        return big ? teacherSide : studentSide;
    case 1:
        return big ? studentSide : teacherSide;
    case 2: {
        if (m_nLessonKind == 2) return big ? teacherSide : studentSide;
        SRealWnd* panel = big ? m_bigVedioPanle : m_smallVedioPanle;
        if (!panel) return false;
        // Here the panel is not fixed by side: it must be the window that the table currently
        // assigns to this uid.
        for (const auto& [key, entry] : m_sdkVideoWnds)
            if (entry.used && entry.uid == uid && entry.hwnd == panel->GetRealHwnd() &&
                ((uid >= 1 && uid <= 99999) || uid > 1000000))
                return true;
        return false;
    }
    default:
        return false;
    }
}

LRESULT CWhiteBoardDlg::OnRemoteVideo(UINT, WPARAM wp, LPARAM lp) {
    void* record = reinterpret_cast<void*>(lp);
    const bool visible = wp == 1;
    const int type = m_nAVChannelType;
    // The record's kind is known by who posted it, not by the path in force
    // now: the path may change between the post and this handler.
    if (sdkMuteRecords_.erase(record)) {
        // Erasing both tests and forgets the record: a hit means the wrapper posted it, and
        // forgetting it keeps a later client id allocated at the same address from being mistaken
        // for one.
        if (type == AudioChannelNode::AUDIO_CHANNEL_ORVEX) {
            const unsigned int uid = static_cast<tUserMuteVideoInfo*>(record)->uid;
            if (PanelRuleHolds(uid, true)) SetPanelVisible(m_bigVedioPanle, visible);
            if (PanelRuleHolds(uid, false)) SetPanelVisible(m_smallVedioPanle, visible);
        }
        // Freed after the uid has been read, and also when the path has changed and the record is
        // no longer applied.
        OrvexFreeRecord(ORVEX_EVENT_USER_MUTE_VIDEO, record);
        return 0;
    }
    // Takes over the copy made in onWebRTCMessage, so it is released on return even if the path
    // has changed and the rule is not applied.
    std::unique_ptr<char[]> clientId(static_cast<char*>(record));
    if (clientId && type == AudioChannelNode::AUDIO_CHANNEL_TAVIRA) ApplyPeerMuteRule(clientId.get(), visible);
    return 0;
}

LRESULT CWhiteBoardDlg::OnRepaintVideo(UINT, WPARAM wp, LPARAM lp) {
    ++m_nRepaints;
    if (wp == kShowVideoPanels) {
        SetPanelVisible(m_bigVedioPanle, true);
        SetPanelVisible(m_smallVedioPanle, true);
    }
    // Only the wrapper's path posts a record here; it is freed whatever the
    // path is by now, or it would leak after a change of path.
    if (lp) OrvexFreeRecord(0, reinterpret_cast<void*>(lp));
    // Either panel may be missing or have no real window yet. InvalidateRect with a null window
    // would redraw all windows, hence the test of the handle.
    for (SRealWnd* panel : {m_bigVedioPanle, m_smallVedioPanle})
        if (panel && panel->GetRealHwnd()) ::SOUI::InvalidateRect(panel->GetRealHwnd(), nullptr, TRUE);
    return 0;
}

// ---- closing ----

void CWhiteBoardDlg::ClosePeerConnections() {
    // Takes the peer lock itself, so it must not be called by a method that already holds it.
    std::lock_guard<std::mutex> lock(m_peerLock);
    for (WebRtcPeerSlot& slot : m_wertcpeer) {
        if (!slot.used) continue;
        // The connection is closed while the slot is still marked as used; after that the slot may
        // be given to another client. Its _psid is kept, since it names the slot and not the
        // client.
        UnInitPeerConnection(slot._psid);
        CopyField(slot.sessionId, "");
        CopyField(slot.clientId, "");
        slot.used = false;
        slot.createsOffer = false;
    }
    m_bAllPeersLeft = false;
    // Lets the next choice of the peer path call joinRoom again. The module and m_bIceServersGiven
    // are untouched, so the servers are not handed over a second time.
    m_bPeerJoined = false;
    m_strWebrtcSid.clear();
    for (auto& [key, entry] : m_peerVideoWnds) {
        if (!entry.used) continue;
        CopyField(entry.clientId, "");
        entry.used = false;
    }
}

void CWhiteBoardDlg::TearDownAV() {
    const int type = m_nAVChannelType;
    if (type == AudioChannelNode::AUDIO_CHANNEL_ORVEX) {
        Orvex_LeaveRoom();
        // The entries stay in the table with their window handles; only the assignment to a uid is
        // dropped, so they can be given out again.
        for (auto& [key, entry] : m_sdkVideoWnds) {
            entry.uid = 0;
            entry.used = false;
        }
        return;
    }
    if (type != AudioChannelNode::AUDIO_CHANNEL_TAVIRA) return;
    // One hold of the lock covers the slots and the module's end, so no join can take a slot in
    // between. Calling ClosePeerConnections from here would lock the same mutex twice and hang.
    std::lock_guard<std::mutex> lock(m_peerLock);
    m_bAllPeersLeft = false;
    m_strWebrtcSid.clear();
    for (WebRtcPeerSlot& slot : m_wertcpeer) {
        if (!slot.used) continue;
        UnInitPeerConnection(slot._psid);
        CopyField(slot.sessionId, "");
        CopyField(slot.clientId, "");
        slot.used = false;
        slot.createsOffer = false;
    }
    for (auto& [key, entry] : m_peerVideoWnds) {
        CopyField(entry.clientId, "");
        entry.used = false;
    }
    // Comes after the loop that closes the connections, since they live inside the module.
    UnWebrtcModule();
    // Reset together with the lists: the next module start needs its servers handed over anew, and
    // they come from new server messages.
    m_bIceServersGiven = false;
    m_stunServers.clear();
    m_turnServers.clear();
    m_bWebrtcModuleReady = false;
}

}  // namespace SOUI
