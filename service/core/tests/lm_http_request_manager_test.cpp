#include "lm_http_request_manager.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "file.h"
#include "platform_standin.h"
#include "test_support.h"
#include "websocket_log.h"
#include "file_testing.h"
#include "lm_http_request_manager_testing.h"
#include "websocket_log_testing.h"

namespace {

using platformstandin::PlatformStandin;

// The descriptor flags of this process's open file at path; -1 when none is open.
int descriptorFlagsOf(const std::string& path) {
    struct stat file {};
    // The file is recognised by device and inode, not by name, so a descriptor opened through a
    // link or a relative path still matches. The path has to exist at this moment, since a deleted
    // file cannot be looked up even if it is still open.
    if (stat(path.c_str(), &file) != 0) return -1;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int flags = -1;
    while (dirent* entry = readdir(folder)) {
        const int fd = atoi(entry->d_name);
        struct stat opened {};
        // atoi turns "." and ".." into 0, which would pass for standard input, so names starting
        // with a dot are skipped. The descriptor that opendir itself holds on the listing is
        // skipped too.
        if (entry->d_name[0] != '.' && fd != dirfd(folder) && fstat(fd, &opened) == 0 &&
            opened.st_dev == file.st_dev && opened.st_ino == file.st_ino) {
            // F_GETFD reads the flags of the descriptor, where FD_CLOEXEC lives; F_GETFL would
            // give the open mode instead. The first match decides if the file is open more than
            // once.
            flags = fcntl(fd, F_GETFD);
            break;
        }
    }
    closedir(folder);
    return flags;
}

class HttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is set before the log is reopened, because tests that count log lines expect to
        // find their own and none from an earlier test.
        FileTesting::setCurPath(folder_.path());
        WebSocketLogTesting::reopen();
        // When this fails, gtest skips the test body but still calls TearDown(), so TearDown()
        // must not rely on a running server.
        ASSERT_TRUE(standin_.start()) << standin_.error();
    }
    // gtest calls this even when an ASSERT has left the test early, which is why the limits are
    // restored here and not on the last lines of the tests that change them.
    void TearDown() override {
        // Limits a test shortened go back to their defaults.
        HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                          LMHttpRequestManager::kStallPeriod);
        HttpLimitsTesting::setMaxReplyBytes(LMHttpRequestManager::kMaxReplyBytes);
        HttpLimitsTesting::setRequestDeadline(LMHttpRequestManager::kRequestDeadline);
    }

    // The request sequence every user follows; returns the id, still locked and
    // reset, with the address set.
    int begin(const std::string& url) {
        const int id = http_->createRequest();
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns int.
        EXPECT_GE(id, 0);
        EXPECT_TRUE(http_->lockRequest(id));
        http_->resetRequest(id);
        http_->setRequestUrl(id, url);
        return id;
    }
    // Ends the use of the id: findRequest() gives null for it afterwards, so the result and the
    // reply must be read before this call.
    void end(int id) {
        http_->unlockRequest(id);
        http_->removeRequest(id);
    }
    // GET of url; the reply from its first '{' and the curl result.
    std::string get(const std::string& url, int* result = nullptr) {
        const int id = begin(url);
        http_->performRequest(id);
        std::string reply = http_->getResponseJson(id);
        // The result is read through the request object, so this has to come before end(). It is a
        // curl code, 0 for success; on failure the tests expect the returned reply to be empty.
        if (result != nullptr) *result = http_->findRequest(id)->result();
        end(id);
        return reply;
    }
    // Passes on what loadFile() returns. The tests below pin 0 for success, -1 for a failed
    // transfer and -2 for a target whose folder is missing.
    int download(const std::string& url, const std::string& path) {
        const int id = begin(url);
        const int result = http_->loadFile(id, path);
        end(id);
        return result;
    }
    void scriptBody(const std::string& path, const std::string& body, int status = 200) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted["body"] = body;
        scripted["status"] = status;
        // A fatal assertion leaves just this helper; the test that called it carries on.
        ASSERT_TRUE(standin_.script(scripted));
    }

    // Members are destroyed in reverse order, so the server goes away before the folder does.
    testsupport::TempDir folder_;
    PlatformStandin standin_;
    // Not owned by the fixture: the instance outlives each test, together with its ids and limits.
    LMHttpRequestManager* http_ = LMHttpRequestManager::getInstance();
};

TEST_F(HttpRequestTest, IdsFollowEachOtherAndRemovingOneLeavesTheOther) {
    const int first = http_->createRequest();
    const int second = http_->createRequest();
    EXPECT_EQ(second, first + 1);
    http_->removeRequest(first);
    EXPECT_EQ(http_->findRequest(first), nullptr);
    // With the request gone, each call answers with its own failure value: false from the lock, -1
    // from the transfer, an empty string from the reply.
    EXPECT_FALSE(http_->lockRequest(first));
    EXPECT_EQ(http_->performRequest(first), -1);
    EXPECT_EQ(http_->getResponseJson(first), "");
    ASSERT_NE(http_->findRequest(second), nullptr);
    // A request that has not run yet reports -1, which keeps it apart from 0, curl's code for
    // success.
    EXPECT_EQ(http_->findRequest(second)->result(), -1);
    http_->removeRequest(second);
    http_->removeRequest(second);  // unknown ids are ignored
    // Numbers are not handed out again after removal: if first was 5 and second 6, both now gone,
    // the next id is 7.
    EXPECT_EQ(http_->createRequest(), second + 1);
}

// Whatever precedes the first brace is dropped and whatever follows the object stays. In the
// second case the four characters "96:0" go but "2:40" remains, so the result need not be valid
// JSON. A body without a brace gives an empty string.
TEST_F(HttpRequestTest, ReplyIsReadFromItsFirstBrace) {
    const struct {
        const char* body;
        const char* expected;
    } cases[] = {
        {"{\"code\":0}", "{\"code\":0}"},
        {"96:0{\"sid\":\"abc\"}2:40", "{\"sid\":\"abc\"}2:40"},
        {"no object here", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Each pass scripts the same path again, so the newest script has to replace the one
        // before it.
        scriptBody("/api/reply", c.body);
        EXPECT_EQ(get(standin_.baseUrl() + "/api/reply"), c.expected) << c.body;
    }
}

TEST_F(HttpRequestTest, PostBodiesAndHeadersReachTheServerAsSent) {
    int id = begin(standin_.baseUrl() + "/special/echo");
    // The keys have no quotes, so this is not strict JSON. A manager that parsed and rewrote the
    // body would fail the exact comparison below.
    http_->setJsonPost(id, "{mobile: \"138\", password: \"p\"}");
    http_->performRequest(id);
    end(id);
    id = begin(standin_.baseUrl() + "/special/echo");
    // The form body is passed already encoded: %26 must arrive neither decoded to & nor encoded
    // once more to %2526.
    http_->setFormPost(id, "a=1&b=%26");
    http_->performRequest(id);
    end(id);

    const Json::Value seen = standin_.requests("/special/echo");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["body"].asString(), "{mobile: \"138\", password: \"p\"}");
    EXPECT_EQ(seen[0]["headers"]["content-type"].asString(), "application/json");
    // No call in this test sets the user agent, so this is the value the manager sends by itself.
    EXPECT_EQ(seen[0]["headers"]["user-agent"].asString(), "chrome 47.0.2526.106");
    EXPECT_EQ(seen[1]["body"].asString(), "a=1&b=%26");
    EXPECT_EQ(seen[1]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
}

TEST_F(HttpRequestTest, MultipartPartsArriveWithNamesFileNamesAndOrder) {
    // Bytes of 0x89 alone are not valid UTF-8, so the part has to be carried as raw data of the
    // given length, not as text.
    const std::string picture(3000, '\x89');
    const int id = begin(standin_.baseUrl() + "/special/echo");
    http_->addFormBuffer(id, "file", "board 1.png", picture.data(), static_cast<int>(picture.size()));
    http_->addFormText(id, "lessonId", "42");
    http_->addFormText(id, "lessonUID", "uid-7");
    http_->addFormText(id, "toMobile", "13800000002");
    http_->performRequest(id);
    EXPECT_EQ(http_->findRequest(id)->result(), 0);
    end(id);

    const Json::Value seen = standin_.requests("/special/echo");
    ASSERT_EQ(seen.size(), 1u);
    const Json::Value& parts = seen[0]["parts"];
    ASSERT_EQ(parts.size(), 4u);
    const char* names[] = {"file", "lessonId", "lessonUID", "toMobile"};
    for (Json::ArrayIndex i = 0; i < 4; ++i) EXPECT_EQ(parts[i]["name"].asString(), names[i]);
    EXPECT_EQ(parts[0]["filename"].asString(), "board 1.png");
    EXPECT_EQ(parts[0]["size"].asInt(), 3000);
    // A text part must have no file name at all; isNull() tells a missing name from an empty one.
    EXPECT_TRUE(parts[1]["filename"].isNull());
    EXPECT_EQ(parts[1]["text"].asString(), "42");
    EXPECT_EQ(parts[2]["text"].asString(), "uid-7");
    EXPECT_EQ(parts[3]["text"].asString(), "13800000002");
}

TEST_F(HttpRequestTest, ProgressPercentFollowsTheTotals) {
    const struct {
        double downloadTotal, downloaded, uploadTotal, uploaded;
        int percent;
    } cases[] = {
        {0, 0, 0, 0, -1},          // nothing known yet: no report
        {2048, 512, 0, 0, 25},     // a download
        {0, 0, 3, 2, 66},          // an upload, truncated
        {1000, 100, 200, 200, 100},  // an upload whose reply has begun stays at 100
        {1000, 1000, 200, 100, 50},  // an upload answered early still reports the upload
    };
    // A known upload total takes precedence over the download figures. In the last case the reply
    // is complete, 1000 of 1000, but 100 of 200 bytes are sent, so the answer is 50. Fractions are
    // cut off: 2 of 3 gives 66, not 67.
    for (const auto& c : cases)
        EXPECT_EQ(HttpRequest::progressPercent(c.downloadTotal, c.downloaded, c.uploadTotal,
                                               c.uploaded),
                  c.percent)
            << c.downloadTotal << " " << c.downloaded << " " << c.uploadTotal << " " << c.uploaded;
}

TEST_F(HttpRequestTest, ProgressReachesOneHundredForDownloadsAndUploads) {
    // The upload's reply is large and slow, so progress ticks come while it
    // arrives: they must not report the reply's share.
    Json::Value reply;
    reply["method"] = "POST";
    reply["path"] = "/api/slow-reply";
    reply["body"] = "{\"code\":\"1\",\"pad\":\"" + std::string(100000, 'p') + "\"}";
    reply["chunks"] = 5;
    reply["chunkDelayMs"] = 50;
    ASSERT_TRUE(standin_.script(reply));
    const std::string upload(300000, 'u');
    for (const bool isUpload : {false, true}) {
        // Fresh for each pass, since the ordering check below would fail on a list holding the end
        // of one transfer and the start of the next.
        std::vector<int> seen;
        const int id = begin(isUpload ? standin_.baseUrl() + "/api/slow-reply"
                                      : standin_.baseUrl() +
                                            "/special/bytes?size=300000&chunks=5&chunkDelayMs=20");
        if (isUpload)
            http_->addFormBuffer(id, "file", "u.bin", upload.data(), static_cast<int>(upload.size()));
        http_->enableProgress(id);
        // The callback holds a reference to seen, which lives for this pass of the loop; end()
        // removes the request before seen goes out of scope.
        http_->setProgressCallback(id, [&seen](int percent) { seen.push_back(percent); });
        if (isUpload) {
            http_->performRequest(id);
            EXPECT_EQ(http_->findRequest(id)->result(), 0);
        } else {
            EXPECT_EQ(http_->loadFile(id, folder_.file("bytes.bin")), 0);
        }
        end(id);
        // Stops here on an empty list, because back() and the dereferenced min_element below are
        // undefined without elements.
        ASSERT_FALSE(seen.empty()) << isUpload;
        EXPECT_EQ(seen.back(), 100) << isUpload;
        // Repeated values are allowed, falling ones are not. If the reply's share were reported
        // after the upload, 100 would be followed by a smaller number and break the order.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << isUpload;
        // The -1 that progressPercent() gives for unknown totals must not reach the callback.
        EXPECT_GE(*std::min_element(seen.begin(), seen.end()), 0);
    }
}

// The descriptor flags of this process's connection to 127.0.0.1:port; -1 when none is open.
int connectionFlagsOf(int port) {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int flags = -1;
    while (dirent* entry = readdir(folder)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in peer {};
        // getpeername both reads and writes this length, so it is set anew for each descriptor.
        socklen_t length = sizeof peer;
        // Descriptors that are not connected sockets, such as plain files, make getpeername fail
        // and are passed over. The peer's port is stored in network byte order, hence ntohs before
        // the comparison.
        if (entry->d_name[0] != '.' && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            flags = fcntl(fd, F_GETFD);
            break;
        }
    }
    closedir(folder);
    return flags;
}

// Programs the client starts meanwhile (the browser, helpers) must not inherit
// a download in progress, its connection or the log.
TEST_F(HttpRequestTest, FilesAndConnectionsAreClosedOnExec) {
    // Writing a line makes sure the log file is open before its descriptor is looked up.
    WebSocketLog::Info("test", "opens the log");
    const int logFlags = descriptorFlagsOf(WebSocketLog::getInstance()->logPath());
    // This check must precede the flag test: -1 has all bits set, so -1 & FD_CLOEXEC would be true
    // and a file that was not found would pass.
    ASSERT_NE(logFlags, -1);
    EXPECT_TRUE(logFlags & FD_CLOEXEC);

    const std::string target = folder_.file("inherited.bin");
    int downloadFlags = -1;
    int connectionFlags = -1;
    const int id = begin(standin_.baseUrl() + "/special/bytes?size=300000&chunks=5&chunkDelayMs=20");
    http_->enableProgress(id);
    // The flags are sampled from inside the transfer, while the target and the connection are
    // open; after loadFile() returns there may be nothing to find. A value of -1 means not found
    // yet, so later ticks try again until each has been seen once.
    http_->setProgressCallback(id, [&](int) {
        if (downloadFlags == -1) downloadFlags = descriptorFlagsOf(target);
        if (connectionFlags == -1) connectionFlags = connectionFlagsOf(standin_.port());
    });
    EXPECT_EQ(http_->loadFile(id, target), 0);
    end(id);
    ASSERT_NE(downloadFlags, -1);
    EXPECT_TRUE(downloadFlags & FD_CLOEXEC);
    ASSERT_NE(connectionFlags, -1);
    EXPECT_TRUE(connectionFlags & FD_CLOEXEC);
}

TEST_F(HttpRequestTest, LoadFileIntoAMissingFolderTransfersNothing) {
    // The result -2 differs from the -1 of a failed transfer. That the server sees no request
    // shows the target is opened before anything is sent.
    EXPECT_EQ(download(standin_.storageUrl() + "a.png", folder_.file("missing/a.png")), -2);
    EXPECT_FALSE(testsupport::exists(folder_.file("missing")));
    EXPECT_EQ(standin_.requests("/storage/a.png").size(), 0u);
}

TEST_F(HttpRequestTest, DownloadsSucceedOnlyWithAUsableBody) {
    standin_.putStorageFile("slides/h1/slide-1.png", "PNG-BYTES");
    // A file whose second piece ends like an error document.
    const std::string report = "<report>\n  <Error>disk full</Error>\n  <Error>retry later</Error>\n";
    Json::Value pieces;
    pieces["path"] = "/storage/reports/r1.xml";
    pieces["body"] = report;
    // Sent in two pieces, the report must be stored whole although its end looks like an error.
    // The error document in the table comes in one piece and leaves an empty file, yet still
    // counts as success.
    pieces["chunks"] = 2;
    pieces["chunkDelayMs"] = 50;
    ASSERT_TRUE(standin_.script(pieces));
    const std::string base = standin_.baseUrl();
    // Nothing listens on this port, so the transfer fails while connecting and no HTTP status is
    // involved.
    const std::string closed = "https://127.0.0.1:" + std::to_string(platformstandin::closedPort());
    // Rows that leave no file have a null content, which is why the loop reads content only when
    // fileLeft is set. The report row points into the string above, which outlives the table.
    const struct {
        std::string url;
        int result;
        bool fileLeft;
        const char* content;
    } cases[] = {
        {standin_.storageUrl() + "slides/h1/slide-1.png", 0, true, "PNG-BYTES"},
        // A storage error document in one piece with status 200 is swallowed.
        {base + "/special/error-document", 0, true, ""},
        {standin_.storageUrl() + "reports/r1.xml", 0, true, report.c_str()},
        {standin_.storageUrl() + "slides/h1/slide-2.png", -1, false, nullptr},  // 404 "</Error>" body
        {base + "/special/html-404", -1, false, nullptr},
        {closed + "/storage/a.png", -1, false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each row gets a target of its own, so a file left by one row cannot be mistaken for the
        // outcome of the next.
        const std::string target = folder_.file("download" + std::to_string(n++));
        EXPECT_EQ(download(c.url, target), c.result) << c.url;
        EXPECT_EQ(testsupport::exists(target), c.fileLeft) << c.url;
        if (c.fileLeft) {
            EXPECT_EQ(testsupport::readFile(target), c.content) << c.url;
        }
    }
}

TEST_F(HttpRequestTest, ErrorStatusIsAFailedTransferWithoutReply) {
    Json::Value scripted;
    scripted["path"] = "/api/lesson/list";
    scripted["status"] = 500;
    // Taken by itself this body reads as a successful, empty list. The status must decide, so that
    // a caller who looks only at the JSON does not take a 500 for an answer.
    scripted["body"] = "{\"code\":0,\"data\":[]}";
    ASSERT_TRUE(standin_.script(scripted));
    int result = -1;
    EXPECT_EQ(get(standin_.baseUrl() + "/api/lesson/list", &result), "");
    EXPECT_EQ(result, CURLE_HTTP_RETURNED_ERROR);
}

TEST_F(HttpRequestTest, UntrustedOrMisnamedServersAreRefused) {
    PlatformStandin stranger;
    PlatformStandin::Options options;
    // The second server is one whose certificate must not be accepted. With pointLibrary off too,
    // standin_ remains the server that verifies, as the last request of this test shows.
    options.trust = false;
    options.pointLibrary = false;
    ASSERT_TRUE(stranger.start(options)) << stranger.error();

    int result = -1;
    EXPECT_EQ(get(stranger.baseUrl() + "/api/load-balancing/ping", &result), "");
    EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION);
    // Verification fails during the TLS handshake, before any HTTP is sent, so the server has no
    // request to record.
    EXPECT_EQ(stranger.requests().size(), 0u);

    // Trusted authority, but the certificate names 127.0.0.1 only.
    const std::string misnamed = "https://localhost:" + std::to_string(standin_.port());
    // Same server and port as the successful request below; the host name is the one difference,
    // so it alone causes the refusal.
    EXPECT_EQ(get(misnamed + "/api/load-balancing/ping", &result), "");
    EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION);

    // The trusted one answers.
    EXPECT_EQ(get(standin_.baseUrl() + "/api/load-balancing/ping", &result),
              "{\"code\":0,\"message\":\"pong\"}");
    EXPECT_EQ(result, 0);
}

TEST_F(HttpRequestTest, DisableSslVerifyStillReachesAnUntrustedServer) {
    PlatformStandin stranger;
    PlatformStandin::Options options;
    options.trust = false;
    options.pointLibrary = false;
    ASSERT_TRUE(stranger.start(options)) << stranger.error();
    const int id = begin(stranger.baseUrl() + "/api/load-balancing/ping");
    // Applies to this one request: the get() further down goes to the same server and is verified
    // again.
    http_->disableSslVerify(id);
    http_->performRequest(id);
    EXPECT_EQ(http_->getResponseJson(id), "{\"code\":0,\"message\":\"pong\"}");
    end(id);

    // The unverified connection is kept, but never serves a request that
    // verifies.
    int result = -1;
    EXPECT_EQ(get(stranger.baseUrl() + "/api/load-balancing/ping", &result), "");
    EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION);
    // The single request is the unverified one; the refused get() added none.
    EXPECT_EQ(stranger.requests().size(), 1u);
}

// Requests and downloads keep their connection; an upload takes one of its own.
TEST_F(HttpRequestTest, TransfersOfOneThreadToOneServerShareAConnection) {
    standin_.putStorageFile("slides/h1/slide-1.png", "PNG-BYTES");
    const std::string ping = standin_.baseUrl() + "/api/load-balancing/ping";
    EXPECT_NE(get(ping), "");
    EXPECT_EQ(download(standin_.storageUrl() + "slides/h1/slide-1.png", folder_.file("slide")), 0);
    EXPECT_NE(get(ping), "");
    const int upload = begin(standin_.baseUrl() + "/special/echo");
    http_->addFormBuffer(upload, "file", "u.bin", "UPLOAD", 6);
    http_->performRequest(upload);
    EXPECT_EQ(http_->findRequest(upload)->result(), 0);
    end(upload);
    EXPECT_NE(get(ping), "");
    const Json::Value requests = standin_.requests();
    ASSERT_EQ(requests.size(), 5u);
    // Two missing values would be equal nulls, so the comparisons below prove something only if
    // the port is really there.
    ASSERT_TRUE(requests[0]["clientPort"].isInt());
    // The client's port identifies the connection: same port, same connection. The order is ping,
    // download, ping, upload, ping, so entry 4 also shows that the upload did not cost the kept
    // connection.
    for (const int kept : {1, 2, 4})
        EXPECT_EQ(requests[kept]["clientPort"], requests[0]["clientPort"]) << requests[kept]["path"];
    EXPECT_NE(requests[3]["clientPort"], requests[0]["clientPort"]);
}

// Pool workers come and go (the sweeper ends idle ones); their kept
// connections stay for the next transfer, on whichever thread it runs.
TEST_F(HttpRequestTest, AConnectionOutlivesTheThreadThatMadeIt) {
    const std::string ping = standin_.baseUrl() + "/api/load-balancing/ping";
    for (int n = 0; n < 2; ++n) {
        std::thread worker([&] { EXPECT_NE(get(ping), ""); });
        // The first thread has fully ended before the second starts. A connection stored per
        // thread would be closed by then, and the second request would come from another port.
        worker.join();
    }
    const Json::Value requests = standin_.requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(requests[0]["clientPort"].isInt());
    EXPECT_EQ(requests[1]["clientPort"], requests[0]["clientPort"]);
}

TEST_F(HttpRequestTest, PerformRequestLogsTheTransfer) {
    // The level is set by a free function, not on the fixture, so it stays for later tests until
    // the last line sets it back. The checks between are EXPECTs, which let a failing test still
    // reach that line.
    SetLogLevle(WEBSOCKET_LEVEL_INFO);
    get(standin_.baseUrl() + "/api/load-balancing/ping");
    const std::vector<std::string> lines = testsupport::readLines(WebSocketLog::getInstance()->logPath());
    auto count = [&lines](const char* text) {
        return std::count_if(lines.begin(), lines.end(), [text](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("doConnect starttime= "), 1);
    EXPECT_EQ(count("/api/load-balancing/ping, ret=0 process time = "), 1);
    EXPECT_EQ(count("LMHttpRequestManager process time = "), 1);
    // At least one, not exactly one: curl calls a header callback once per header line, so the
    // number depends on what the server sends.
    EXPECT_GE(count("callback_get_head now = "), 1);
    SetLogLevle(WEBSOCKET_LEVEL_WARNING);
}

// The limits every transfer gets, shortened: a hung server costs a second.
using TransferLimitTest = HttpRequestTest;

TEST_F(TransferLimitTest, HungServersFailAfterTheConnectTimeOutOrTheStallPeriod) {
    // The defaults are pinned here because the loop below runs with shortened values and would not
    // notice if they changed.
    EXPECT_EQ(LMHttpRequestManager::kConnectTimeout, std::chrono::seconds(10));
    EXPECT_EQ(LMHttpRequestManager::kStallPeriod, std::chrono::seconds(30));
    EXPECT_EQ(LMHttpRequestManager::kStallBytesPerSecond, 1);
    platformstandin::SilentListener silent;
    const std::string base = standin_.baseUrl();
    const std::string upload(8 << 20, 'u');  // more than the socket buffers hold
    // Selects how a row is driven: File goes through loadFile(), the other two through
    // performRequest(), and Upload adds the large form part first.
    enum Kind { Reply, File, Upload };
    const struct {
        const char* name;
        std::string url;
        Kind kind;
        Json::Value script;  // for the url's path, when not null
        bool stalled;        // the stall rule ended it (else the connect time-out)
    } cases[] = {
        // Only the server that never completes a connect gets a short connect
        // time-out: the stand-in may be slow to shake hands on a loaded machine.
        {"connect never completes", "https://127.0.0.1:" + std::to_string(silent.port()) + "/x",
         Reply, Json::Value(), false},
        {"no answer to a request", base + "/special/hang", Reply, Json::Value(), true},
        {"no answer to a download", base + "/special/hang", File, Json::Value(), true},
        {"download stops mid-body", base + "/special/stall?size=100000&after=5000", File,
         Json::Value(), true},
        {"reply stops mid-body", base + "/special/stall?size=100000&after=5000&prefix=%7B", Reply,
         Json::Value(), true},
        {"upload nobody reads", base + "/api/lesson/upload", Upload, [] {
             Json::Value s;
             s["path"] = "/api/lesson/upload";
             s["stopReading"] = true;
             return s;
         }(), true},
        {"upload nobody answers", base + "/api/lesson/upload", Upload, [] {
             Json::Value s;
             s["path"] = "/api/lesson/upload";
             s["hang"] = true;
             return s;
         }(), true},
    };
    // The first row gets 1.5 s to connect and a 0.5 s stall period, so a stall rule that also
    // counted the connecting time would end it first and set stalled(). The other rows keep the 10
    // s connect time-out and stall after 1 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.script.isNull()) {
            ASSERT_TRUE(standin_.script(c.script));
        }
        // A connect that never completes outlasts the stall period: the
        // connect time-out, not the stall rule, owns the time until connected.
        HttpLimitsTesting::setTransferLimits(
            c.stalled ? LMHttpRequestManager::kConnectTimeout : std::chrono::milliseconds(1500),
            std::chrono::milliseconds(c.stalled ? 1000 : 500));
        const std::string target = folder_.file("hung.bin");
        const int id = begin(c.url);
        if (c.kind == Upload)
            http_->addFormBuffer(id, "file", "big.bin", upload.data(), static_cast<int>(upload.size()));
        const auto start = std::chrono::steady_clock::now();
        int loaded = 0;
        if (c.kind == File)
            loaded = http_->loadFile(id, target);
        else
            http_->performRequest(id);
        const auto took = std::chrono::steady_clock::now() - start;
        HttpRequest* request = http_->findRequest(id);
        // Both limits end in the same curl code, so stalled() is what tells them apart.
        EXPECT_EQ(request->result(), CURLE_OPERATION_TIMEDOUT);
        EXPECT_EQ(request->stalled(), c.stalled);
        // The row that stops mid-reply begins its body with %7B, an opening brace. Without it the
        // reply would be empty anyway; with it, this shows that a partial reply is withheld.
        EXPECT_EQ(http_->getResponseJson(id), "");
        end(id);
        if (c.kind == File) {
            EXPECT_EQ(loaded, -1);
            // The download that stopped after 5000 bytes had data to write, and the partial file
            // must be gone as well.
            EXPECT_FALSE(testsupport::exists(target));
        }
        // One limit (1 s, 1.5 s to connect) and the progress function's pace
        // (0.1 s); the bound leaves room for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(10));
        std::printf("%s: failed after %lld ms\n", c.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

TEST_F(TransferLimitTest, TrickledDownloadsFailAfterAPeriodAndApiRequestsAtTheirDeadline) {
    EXPECT_EQ(LMHttpRequestManager::kDownloadBytesPerSecond, 1024);
    EXPECT_EQ(LMHttpRequestManager::kRequestDeadline, std::chrono::seconds(30));
    // Shortened: a 1 s stall period (a download must bring 1 KiB in it) and a
    // 1.5 s deadline. Each server below keeps the old stall rule (a byte a
    // second) for 30 s, so only the new rules end it early.
    HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                      std::chrono::milliseconds(1000));
    HttpLimitsTesting::setRequestDeadline(std::chrono::milliseconds(1500));
    const std::string base = standin_.baseUrl();
    const struct {
        const char* name;
        std::string url;
        bool file;
        bool stalled;  // the download rate ended it (else the deadline)
    } cases[] = {
        {"download at 100 bytes a second", base + "/special/bytes?size=3000&chunks=300&chunkDelayMs=100", true,
         true},
        {"download at 100 bytes a second, size unknown",
         base + "/special/bytes?size=3000&chunks=300&chunkDelayMs=100&chunked=1", true, true},
        {"API reply at 10 bytes a second", base + "/special/bytes?prefix=%7B&size=300&chunks=300&chunkDelayMs=100",
         false, false},
    };
    // The downloads bring 3000 / 300 = 10 bytes every 100 ms, about 100 in the 1 s period and far
    // below 1024, so the rate rule ends them. The API reply brings 1 byte per 100 ms, enough for
    // the byte-a-second rule, so its 1.5 s deadline has to end it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = folder_.file("trickled.bin");
        const int id = begin(c.url);
        const auto start = std::chrono::steady_clock::now();
        int loaded = 0;
        if (c.file)
            loaded = http_->loadFile(id, target);
        else
            http_->performRequest(id);
        const auto took = std::chrono::steady_clock::now() - start;
        HttpRequest* request = http_->findRequest(id);
        EXPECT_EQ(request->result(), CURLE_OPERATION_TIMEDOUT);
        EXPECT_EQ(request->stalled(), c.stalled);
        EXPECT_EQ(http_->getResponseJson(id), "");
        end(id);
        if (c.file) {
            EXPECT_EQ(loaded, -1);
            EXPECT_FALSE(testsupport::exists(target));
        }
        // Far below the 30 s the trickle lasts; room for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    // A caller's own time-out stands in for the deadline; a download has none.
    const int id = begin(base + "/special/bytes?prefix=%7B&size=2000&chunks=4&chunkDelayMs=600");
    // Four pieces 600 ms apart take longer than the 1.5 s deadline, so this request succeeds only
    // because its own 20 s replaces it.
    http_->setTimeoutMs(id, 20000);
    http_->performRequest(id);
    EXPECT_EQ(http_->findRequest(id)->result(), CURLE_OK);
    end(id);
    // Pieces of 2000 bytes every 600 ms put at least one piece, more than 1024 bytes, in each 1 s
    // period. The whole takes longer than 1.5 s, so success also shows that the request deadline
    // is not applied to downloads.
    EXPECT_EQ(download(base + "/special/bytes?size=8000&chunks=4&chunkDelayMs=600", folder_.file("steady.bin")), 0);
}

TEST_F(TransferLimitTest, SlowButSteadyTransfersAreNotStalls) {
    // A piece every 150 ms for about a second: never a stall period (2 s here) without data.
    HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                      std::chrono::milliseconds(2000));
    const int id = begin(standin_.baseUrl() + "/special/bytes?size=7000&chunks=7&chunkDelayMs=150");
    EXPECT_EQ(http_->loadFile(id, folder_.file("slow.bin")), 0);
    end(id);
    EXPECT_EQ(testsupport::readFile(folder_.file("slow.bin")).size(), 7000u);
}

TEST_F(HttpRequestTest, LargeRepliesArriveWholeAndThoseOverTheLimitAreRefused) {
    EXPECT_EQ(LMHttpRequestManager::kMaxReplyBytes, size_t{64} << 20);
    // The prefix %7B is an opening brace, without which getResponseJson() would return nothing. It
    // counts towards size, so the reply length can be compared with the requested size directly.
    const std::string bytes = standin_.baseUrl() + "/special/bytes?prefix=%7B&size=";
    // 10 MB in pieces of 16 KB: the buffer doubles, it is not regrown per piece.
    int id = begin(bytes + std::to_string(10 << 20));
    http_->performRequest(id);
    EXPECT_EQ(http_->findRequest(id)->result(), CURLE_OK);
    EXPECT_EQ(http_->getResponseJson(id).size(), size_t{10} << 20);
    // 10 MiB in 16 KB pieces is 640 pieces, and growing for each would show here. Doubling from 16
    // KB passes 10 MiB after ten steps, so 16 leaves some room.
    EXPECT_LE(http_->findRequest(id)->replyGrowths(), 16);
    end(id);

    // The limit, shortened to 1 MiB here, holds whether the size is announced or not.
    const size_t limit = 1 << 20;
    HttpLimitsTesting::setMaxReplyBytes(limit);
    const struct {
        const char* name;
        size_t size;
        bool chunked;  // no Content-Length: only the collector can refuse it
        CURLcode result;
    } cases[] = {
        {"the limit exactly", limit, true, CURLE_OK},
        {"one more, size announced", limit + 1, false, CURLE_FILESIZE_EXCEEDED},
        {"one more, size unknown", limit + 1, true, CURLE_WRITE_ERROR},
    };
    // With an announced size curl can refuse 1048577 bytes from the header alone. Without one the
    // body has to be counted as it arrives, and refusing a piece surfaces as a write error. The
    // row at the exact limit is chunked, so the count itself must accept 1048576.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        const std::string reply =
            get(bytes + std::to_string(c.size) + (c.chunked ? "&chunked=1" : ""), &result);
        EXPECT_EQ(result, c.result);
        // A refused reply comes back empty, not cut to the limit, so a caller cannot parse half an
        // object.
        EXPECT_EQ(reply.size(), c.result == CURLE_OK ? c.size : 0u);
    }
    const std::vector<std::string> lines = testsupport::readLines(WebSocketLog::getInstance()->logPath());
    const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("refused: more than 1048576 bytes") != std::string::npos;
    });
    // One line for each refused row: both ways of refusing have to log the limit, and the row at
    // the exact limit must not.
    EXPECT_EQ(refused, 2);
}

}  // namespace
