#pragma once
#include <string>
#include <vector>

#include "lmws_export.h"

// Local settings kept in config.json beside the running program.
class LMWS_API LoginConfig {
public:
    LoginConfig(const LoginConfig& other);
    LoginConfig& operator=(const LoginConfig& other);

    static LoginConfig* getInstance();
    // Reloads config.json on every call.
    static const char* getHostUrl();
    static const char* getUserName();
    static const char* getUserPsw();
    static int getLevel();
    static int getDirect();
    static unsigned getAudioChannelNum();
    static const char* getAudioChannelAt(unsigned index);
    // Names joined by ","; truncated to fit size, always terminated.
    static void getAudioChannelsAsString(char* buffer, int size);
    // Writes config.json anew from the given values and the loaded level,
    // direct flag and channel list.
    static void initLogFile(const char* url, const char* name, const char* psw);

    void loadConfigFile();

private:
    // Tests start from a fresh instance (login_config_testing.h).
    friend struct LoginConfigTesting;
    LoginConfig();
    ~LoginConfig();

    std::string hostUrl_;
    std::string configPath_;
    std::string userName_;
    std::string userPsw_;
    int level_ = 0;
    int direct_ = 0;
    std::vector<std::string> audioChannels_;

    static LoginConfig* mspLoginConfig;
};
