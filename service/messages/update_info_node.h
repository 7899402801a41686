#pragma once
// The update description: newest client version, installer address, release
// notes and the server addresses the update check applies.
#include <string>
#include <vector>

#include "lmws_export.h"
#include "websocket_string.h"

class LMWS_API UpdateInfoNode {
public:
    struct UpdateFile {
        WebSocketString name;
        WebSocketString ver;
        WebSocketString url;
    };

    UpdateInfoNode();
    UpdateInfoNode(const std::string& text);
    UpdateInfoNode(const UpdateInfoNode& other);
    UpdateInfoNode& operator=(const UpdateInfoNode& other);
    ~UpdateInfoNode();

    void parseJson(const std::string& text);

    // 0 when the last text was JSON, -1 otherwise.
    int getCode() const { return code; }
    const char* getName() const { return name.toString(); }
    const char* getVersion() const { return ver.toString(); }
    const char* getUpdateUrl() const { return fullUpdateUrl.toString(); }
    const char* getSlideAddr() const { return slideAddr.toString(); }
    const char* getSlbAddr() const { return slbAddr.toString(); }
    const char* getDirectAddr() const { return directAddr.toString(); }
    bool isNeedForceUpdate() const { return needForceUpdate; }

    unsigned int getUpdateMsgSize() const { return static_cast<unsigned int>(updateMsg.size()); }
    // "" past the count.
    const char* getUpdateMsgAt(unsigned int index) const;
    unsigned int getPartUpdateFileSize() const { return static_cast<unsigned int>(partUpdate.size()); }
    // Past the count: an empty entry.
    const UpdateFile& getPartUpdateFileAt(unsigned int index) const;

    // The description is never stored; both do nothing.
    void saveToFile(const std::string& path);
    void readFromFile(const std::string& path);

private:
    void init();

    std::string jsonText;
    int code;
    WebSocketString name;
    WebSocketString ver;
    WebSocketString fullUpdateUrl;
    WebSocketString slideAddr;
    WebSocketString slbAddr;
    WebSocketString directAddr;
    bool needForceUpdate;
    std::vector<UpdateFile> partUpdate;
    std::vector<WebSocketString> updateMsg;
};
