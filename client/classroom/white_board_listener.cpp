// The classroom's signalling listener and its chat: the slots run on the
// service library's threads and hand UI work to the window as messages.
#include "white_board_dlg.h"

namespace SOUI {

void CWhiteBoardDlg::onConnected() { PostMessage(kMsgConnected, 0, 0); }

void CWhiteBoardDlg::onDisconnected(int how) {
    ConnectManager* manager = m_pConnectManager;
    if (!manager) return;
    if (how == -1) {
        reconnects_.fetch_add(1);
        manager->startConnect(false);
    } else {
        manager->reConnect();
    }
}

void CWhiteBoardDlg::onChatMessage(const MessageNode&) {}
void CWhiteBoardDlg::onChatMessageList(const ChatMsgList&) {}
void CWhiteBoardDlg::onWhiteBoardData(const WhiteBoardDataAction&) {}
void CWhiteBoardDlg::onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>&) {}
void CWhiteBoardDlg::onWhiteBoardCatchUpBegin() {}
void CWhiteBoardDlg::onImageReceiver(const ImageReceiverNode&) {}
void CWhiteBoardDlg::onUpdateDevice(const UpdateDeviceNode&) {}
void CWhiteBoardDlg::onGoDebugLesson(const char*) {}
void CWhiteBoardDlg::onUserKicked(const RemoteLogin&) {}
void CWhiteBoardDlg::SendDevices() {}

LRESULT CWhiteBoardDlg::OnChatLine(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnSendChat(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnConnectedMsg(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnUserKickedMsg(UINT, WPARAM, LPARAM) { return 1; }
LRESULT CWhiteBoardDlg::OnLeavePeer(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnUploadButton(UINT, WPARAM wp, LPARAM) { return wp == 0 ? 1 : 0; }

void CWhiteBoardDlg::AppendLeftLine(const std::string&, const std::string&) {}
void CWhiteBoardDlg::AppendRightLine(const std::string&) {}
void CWhiteBoardDlg::AppendSystemLine(const std::string&, const std::string&) {}

}  // namespace SOUI
