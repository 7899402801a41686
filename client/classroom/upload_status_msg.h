// The upload progress record posted with messages 1141 and 1140: the last
// handler on its way frees it (1141's on failure, otherwise 1140's).
#pragma once

#include <string>

#include "soui/types.h"

struct UploadStatusMsg {
    SOUI::SStringW message;  // the upload's error or result text
    int status = -100;       // ConnectManager::_UploadFileStatus
    int fileType = 0;        // 3: a recording
    std::string path;        // for a recording: the name the upload started with
    int progress = 0;        // percent
};

// Window messages of the upload's way to the screen.
constexpr SOUI::UINT kMsgUploadStatus = 1141;    // to the main window
constexpr SOUI::UINT kMsgUploadProgress = 1140;  // to the progress dialog
