/*
 * Reads the dialog's private connection as a friend; ownership stays there.
 */
#include "error_report_testing.h"

namespace errorreport {

ConnectManager* CMainDlgTesting::Connection(const CMainDlg& dlg) { return dlg.connection_; }

}  // namespace errorreport
