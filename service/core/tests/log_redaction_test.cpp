/*
 * Checks that credentials are masked in text and in the log that a whole session leaves behind. A
 * table first drives lmws::redactSecrets directly, pairing inputs with the exact output expected.
 * The fixture test then loads a remembered user, signs in, connects, receives relay credentials
 * and uploads a picture at debug level, and reads the log once the manager is gone. It looks for
 * the masked forms before it looks for the raw values, so a log that lacks those lines cannot
 * pass.
 */
#include "log_redaction.h"

#include <gtest/gtest.h>

#include "signalling_fixture.h"
#include "login_config_testing.h"

namespace signalling {
namespace {

// Expected strings are compared whole, so a row also fixes what must survive: quotes, separators,
// spacing and neighbouring fields. A quoted value keeps its quotes around the mask, while a bare
// null is replaced without gaining any. An escaped quote inside a value does not end it, and an
// unterminated value is masked up to the end of the text.
TEST(LogRedactionTest, SecretValuesAreMaskedWhereverTheyAppear) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"{\"mobile\":\"138\",\"password\":\"p&w=1 +\",\"qq\":\"5\"}",
         "{\"mobile\":\"138\",\"password\":\"***\",\"qq\":\"5\"}"},
        {"{\"password\" : \"a\\\"b\"}", "{\"password\" : \"***\"}"},
        {"{mobile: \"138\", password: \"teacher-psw\"}", "{mobile: \"138\", password: \"***\"}"},
        {"wss://h/socket.io/?mobile=1&password=p%26w%3D1&lessonUID=L",
         "wss://h/socket.io/?mobile=1&password=***&lessonUID=L"},
        {"clientSecret=Wt4qZp8e&username=1&password=x", "clientSecret=***&username=1&password=***"},
        {"https://h/api/lesson/upload?access_token=token-1001", "https://h/api/lesson/upload?access_token=***"},
        {"{\"accessToken\":\"token-1001\",\"refreshToken\":\"refresh-1001\",\"userId\":1001}",
         "{\"accessToken\":\"***\",\"refreshToken\":\"***\",\"userId\":1001}"},
        {"Upload File Type=1, token:token-1001  fileName:a.png",
         "Upload File Type=1, token:***  fileName:a.png"},
        {"{\"url\":\"https://h\",\"name\":\"MTM4\",\"psw\":\"dGVhY2hlci1wc3c=\",\"level\":2}",
         "{\"url\":\"https://h\",\"name\":\"MTM4\",\"psw\":\"***\",\"level\":2}"},
        {"42[\"turnservers\",[{\"url\":\"turn:x\",\"username\":\"u\",\"credential\":\"c\"}]]",
         "42[\"turnservers\",[{\"url\":\"turn:x\",\"username\":\"u\",\"credential\":\"***\"}]]"},
        // A JSON text carried inside a JSON string.
        {"\"{\\\"password\\\":\\\"pw\\\"}\"", "\"{\\\"password\\\":\\\"***\\\"}\""},
        {"{\"PASSWORD\":\"x\"}", "{\"PASSWORD\":\"***\"}"},
        {"{\"password\":null}", "{\"password\":***}"},
        {"{\"password\":\"unterminated", "{\"password\":\"***"},
        // Not secrets: names inside other words, names without a value, empty values.
        {"getAuthToken Json = {}", "getAuthToken Json = {}"},
        {"passwords=1&mypassword=2&token-1001", "passwords=1&mypassword=2&token-1001"},
        {"{\"type\":\"password\",\"v\":1}", "{\"type\":\"password\",\"v\":1}"},
        {"access_token=&x=1", "access_token=&x=1"},
        {"password", "password"},
        {"", ""},
    };
    // The input is printed on failure because the rows carry no names of their own.
    for (const auto& c : cases) EXPECT_EQ(c.expected, lmws::redactSecrets(c.text)) << c.text;
}

// Sign in, connect, upload and receive credentials with every line logged:
// neither the password nor the token reaches websocket.log in any spelling.
class LogSecretsTest : public SignallingTest {};

TEST_F(LogSecretsTest, SignInConnectAndUploadLeaveNoSecretInTheLog) {
    SetLogLevle(WEBSOCKET_LEVEL_DEBUG);
    // The remembered user in config.json, base64 as the client stores it ("p&w=1 +").
    testsupport::writeFile(folder_->file("config.json"),
                           "{\"url\":\"\",\"audiochannel\":[\"tavira\"],\"name\":\"MTM4MDAwMDAwMDE=\","
                           "\"psw\":\"cCZ3PTEgKw==\"}");
    // Dropping the loaded state and asking for the address makes the client read the config.json
    // just written, which is how the stored password gets its chance to reach the log.
    LoginConfigTesting::reset();
    LoginConfig::getHostUrl();
    // The fixture's user signs in with its password.
    Json::Value users;
    users["users"][kMobile]["password"] = kPassword;
    users["users"][kMobile]["userId"] = 1001;
    users["users"][kMobile]["role"] = "teacher";
    ASSERT_TRUE(standin_.setState(users));

    const std::string sid = connect();
    ASSERT_TRUE(emit(sid, "turnservers",
                     "[[{\"url\":\"turn:127.0.0.1:3478\",\"username\":\"u\",\"credential\":\"turn-secret\"}]]"));
    // The event arrives asynchronously, so its first arrival is awaited before last() is read.
    ASSERT_TRUE(listener_.waitCount(23, 1));
    // The listener still receives the real credential: masking applies to the log text, not to the
    // data handed to the application.
    EXPECT_EQ("1|turn:127.0.0.1:3478|u|turn-secret", listener_.last(23));

    const std::string picture = folder_->file("board.png");
    testsupport::writeFile(picture, "PNG");
    std::mutex mutex;
    std::condition_variable wake;
    int finalStatus = 0;
    manager().uploadFile(ConnectManager::UPLOAD_LESSON_IMAGE, picture.c_str(),
                         [&](int, ConnectManager::_UploadFileStatus status, unsigned, const char*,
                             const char*) {
                             // Progress reports are passed over. The wait below uses zero to mean
                             // "not finished", so it depends on both final statuses being
                             // non-zero.
                             if (status != ConnectManager::UPLOAD_STATUS_DONE &&
                                 status != ConnectManager::UPLOAD_STATUS_FAILED)
                                 return;
                             std::lock_guard<std::mutex> lock(mutex);
                             finalStatus = status;
                             wake.notify_all();
                         },
                         0, 0, 0);
    {
        // The block releases the lock before the manager is destroyed further down.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(wake.wait_for(lock, 10s, [&] { return finalStatus != 0; }));
        EXPECT_EQ(ConnectManager::UPLOAD_STATUS_DONE, finalStatus);
    }
    // Destroying the manager before reading the log puts whatever it writes while shutting down
    // under the same checks.
    manager_.reset();

    const std::string log = testsupport::readFile(WebSocketLog::getInstance()->logPath());
    // The lines are all there, with their secrets masked.
    EXPECT_NE(std::string::npos, log.find("setConnectInfo UserInfo:"));
    // These masked forms prove that the request body, the token address and the config text were
    // really logged; without them the search for raw secrets would also succeed on an empty log.
    EXPECT_NE(std::string::npos, log.find("\"password\":\"***\""));
    EXPECT_NE(std::string::npos, log.find("access_token=***"));
    EXPECT_NE(std::string::npos, log.find("\"psw\":\"***\""));
    // The password is searched for raw, percent-encoded with the blank as %20 or as a plus sign,
    // and in base64, since each layer writes it in its own way.
    for (const char* secret : {"p&w=1 +", "p%26w%3D1%20%2B", "p%26w%3D1+%2B", "cCZ3PTEgKw==",
                               "token-1001", "refresh-1001", "turn-secret", "Wt4qZp8e"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    // The level was raised through a free function, not through the fixture, so it is lowered
    // again by hand for the tests that follow.
    SetLogLevle(WEBSOCKET_LEVEL_WARNING);
}

}  // namespace
}  // namespace signalling
