#pragma once
// Readers of the replies and events for which no node class exists. Each sets
// its outputs to their presets first and overwrites one only when the text
// carries a usable value. Inside the library only.
#include <cstdint>
#include <string>
#include <vector>

class WhiteBoardDataAction;

// An event array of exactly two elements whose element 1 is a 64-bit integer; else -1.
int64_t parseEventInt64(const std::string& eventText);
void parseReplyCode(const std::string& reply, int& code);
// docId keeps the caller's value unless the reply carries an integer;
// docContent is cleared only when the reply parses.
void parseConvertStatusReply(const std::string& reply, int& code, std::string& status,
                             int& docId, std::vector<int>& docContent);
void parseIspReply(const std::string& reply, std::string& city, std::string& isp,
                   std::string& ip);
void parseDebugLessonUid(const std::string& eventText, std::string& uid);
void parseConnectType(const std::string& eventText, std::string& type);
void parseUserActionReply(const std::string& reply, int& code, std::string& message);
void parseUploadFileReply(const std::string& reply, std::string& code, std::string& fileName);
void parseOpenDebugLessonReply(const std::string& reply, std::string& code, std::string& uid);
void parseOnlineHelpReply(const std::string& reply, int& code, std::string& data,
                          std::string& msg);
void parseConvertProgressReply(const std::string& reply, double& ratio, int& number);
void parseVoiceFileEvent(const std::string& eventText, std::string& fileName, std::string& type,
                         double& dragtime);
void parseVideoFileEvent(const std::string& eventText, std::string& fileName, std::string& type,
                         double& dragtime, int& width, int& height);
void parseUploadVoiceReply(const std::string& reply, std::string& code, std::string& message,
                           std::string& fileName);
void parseUploadVideoReply(const std::string& reply, std::string& code, std::string& data,
                           std::string& message);
// Appends the actions of a "whiteboard catch up data" event; returns the size
// of actions afterwards, or 0 when the text is rejected (actions untouched).
int parseWhiteBoardCatchUpData(const std::string& eventText,
                               std::vector<WhiteBoardDataAction>& actions);
