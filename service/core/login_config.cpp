/*
 * Keeps the login settings in one shared object and in a JSON file, where name and password are
 * stored as base64. getHostUrl rereads the file through loadConfigFile; the other getters answer
 * from what the last load left in memory, so a load has to run before them. A load that finds no
 * file, or no usable url or channel list, has initLogFile write the file anew. initLogFile changes
 * the file only, not the members.
 */
#include "login_config.h"

#include <json/json.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "file.h"
#include "request_address.h"
#include "utilities.h"
#include "websocket_log.h"

namespace {
const char kModule[] = "Config";

std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }
}  // namespace

LoginConfig* LoginConfig::mspLoginConfig = nullptr;

// The path is joined without a separator, so the folder text has to bring its own.
LoginConfig::LoginConfig()
    : hostUrl_(lmws::defaultApiAddress()), configPath_(std::string(File::getCurPath()) + "config.json") {}

LoginConfig::~LoginConfig() = default;
LoginConfig::LoginConfig(const LoginConfig& other) = default;
LoginConfig& LoginConfig::operator=(const LoginConfig& other) = default;

LoginConfig* LoginConfig::getInstance() {
    if (mspLoginConfig == nullptr) mspLoginConfig = new LoginConfig();
    return mspLoginConfig;
}

// The pointer leads into hostUrl_, so a later load that assigns a new address can invalidate it;
// copy the text to keep it.
const char* LoginConfig::getHostUrl() {
    LoginConfig* config = getInstance();
    config->loadConfigFile();
    return config->hostUrl_.c_str();
}

const char* LoginConfig::getUserName() { return getInstance()->userName_.c_str(); }
const char* LoginConfig::getUserPsw() { return getInstance()->userPsw_.c_str(); }
int LoginConfig::getLevel() { return getInstance()->level_; }
int LoginConfig::getDirect() { return getInstance()->direct_; }

unsigned LoginConfig::getAudioChannelNum() {
    return static_cast<unsigned>(getInstance()->audioChannels_.size());
}

const char* LoginConfig::getAudioChannelAt(unsigned index) {
    const auto& channels = getInstance()->audioChannels_;
    return index < channels.size() ? channels[index].c_str() : "";
}

void LoginConfig::getAudioChannelsAsString(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    const auto& channels = getInstance()->audioChannels_;
    if (channels.empty()) return;
    LogInfo(kModule, "getAudioChannelNum = %d", static_cast<int>(channels.size()));
    std::string joined;
    for (size_t i = 0; i < channels.size(); ++i) {
        LogInfo(kModule, "getAudioChannelNum[%d] = %s", static_cast<int>(i), channels[i].c_str());
        if (i > 0) joined += ',';
        joined += channels[i];
    }
    // One byte is kept for the terminator: with size 8, "orvex,tavira" is cut to the 7 characters
    // "orvex,t".
    const size_t room = static_cast<size_t>(size) - 1;
    const size_t take = joined.size() < room ? joined.size() : room;
    std::memcpy(buffer, joined.data(), take);
    buffer[take] = '\0';
}

void LoginConfig::initLogFile(const char* url, const char* name, const char* psw) {
    LoginConfig* config = getInstance();
    const std::string address = (url != nullptr && *url) ? url : lmws::defaultApiAddress();
    const std::string userName = name ? name : "";
    const std::string userPsw = psw ? psw : "";
    const std::string name64 =
        base64Encode(reinterpret_cast<const unsigned char*>(userName.data()),
                     static_cast<unsigned>(userName.size()));
    const std::string psw64 = base64Encode(reinterpret_cast<const unsigned char*>(userPsw.data()),
                                           static_cast<unsigned>(userPsw.size()));

    std::vector<std::string> channels = config->audioChannels_;
    // Without loaded channels the file gets this pair, which the next load then reads into
    // audioChannels_.
    if (channels.empty()) channels = {"orvex", "tavira"};

    std::string text = "{\"url\":" + quoted(address) + ",\"audiochannel\":[";
    for (size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) text += ',';
        text += quoted(channels[i]);
    }
    text += "],\"name\":" + quoted(name64) + ",\"psw\":" + quoted(psw64) +
            ",\"level\":" + std::to_string(config->level_) +
            ",\"direct\":" + std::to_string(config->direct_) + "}";

    // The file holds the password: readable by its owner only, also when an
    // older file was made with the default mode.
    const int fd = open(config->configPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    fchmod(fd, 0600);
    FILE* file = fdopen(fd, "w");
    // A successful fdopen hands fd over to file, and fclose then closes both; only on failure is
    // fd still to be closed here.
    if (file == nullptr) {
        close(fd);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// Text that does not parse to an object leaves both the members and the file as they were. A
// missing file is replaced by one with defaults, which this call does not read back.
void LoginConfig::loadConfigFile() {
    std::ifstream in(configPath_, std::ios::binary);
    if (!in) {
        LogError(kModule, "loadConfigFile %s error", configPath_.c_str());
        initLogFile("", "", "");
        return;
    }
    std::stringstream content;
    content << in.rdbuf();
    in.close();
    const std::string text = content.str();
    LogDebug(kModule, "loadConfigFile decoded %s:%s", configPath_.c_str(), text.c_str());

    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
        !root.isObject()) {
        return;
    }

    bool rewrite = false;
    const Json::Value& url = root["url"];
    if (url.isString() && url.asString().rfind("http", 0) == 0) {
        hostUrl_ = url.asString();
    } else {
        rewrite = true;
    }

    const Json::Value& channels = root["audiochannel"];
    if (channels.isArray() && !channels.empty()) {
        audioChannels_.clear();
        for (const auto& channel : channels) {
            // A non-string entry becomes an empty name, so the entries after it keep their index.
            audioChannels_.push_back(channel.isString() ? channel.asString() : std::string());
        }
    } else {
        rewrite = true;
    }

    const Json::Value& name = root["name"];
    if (name.isString()) userName_ = base64Decode(name.asString());
    const Json::Value& psw = root["psw"];
    if (psw.isString()) userPsw_ = base64Decode(psw.asString());

    const Json::Value& level = root["level"];
    // An absent or non-integer level gives 2, unlike the 0 of a fresh instance, and causes no
    // rewrite.
    level_ = level.isInt() ? level.asInt() : 2;
    const Json::Value& direct = root["direct"];
    direct_ = direct.isInt() ? direct.asInt() : 0;

    // A repair keeps what the user had: the address in use and the
    // remembered credentials.
    if (rewrite) initLogFile(hostUrl_.c_str(), userName_.c_str(), userPsw_.c_str());
}
