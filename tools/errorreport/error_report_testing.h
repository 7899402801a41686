#pragma once
// Tests only (compiled into the reporter's test program): the window's service connection.
#include "error_report.h"

namespace errorreport {

struct CMainDlgTesting {
    // The service connection made by OnInit (null before it).
    static ConnectManager* Connection(const CMainDlg& dlg);
};

}  // namespace errorreport
