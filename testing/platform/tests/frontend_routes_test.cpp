// The stand-in's front-end routes: the page and its files from the front-end's
// folder only, repeated slashes routed as one, and the recorded interviews
// behind the demo teacher's credentials.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

#include "platform_standin.h"

namespace {

// Each test drives a freshly started server over HTTPS through libcurl and checks what comes back.
// Request turns a method, a path and an optional body into a Reply, with Append gathering the body
// as it arrives, and Parse turns JSON bodies into values to compare. Two of the tests walk a table
// of cases and trace each row, so a failure names its input. A transfer that fails leaves the
// status at 0, which no test expects.
struct Reply {
    long status = 0;
    std::string type;
    std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended; returning anything but the
// full byte count would abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

class FrontendRoutes : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. gtest builds a new fixture per test,
    // so no server or request log is shared.
    void SetUp() override { ASSERT_TRUE(standin_.start()) << standin_.error(); }

    // The path goes out as written: no dot segments are merged by the client.
    Reply Request(const std::string& method, const std::string& path, const std::string& json = "") {
        Reply r;
        CURL* curl = curl_easy_init();
        const std::string url = standin_.baseUrl() + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        // The server's certificate comes from its own throw-away authority, which the system's
        // trust store does not know.
        curl_easy_setopt(curl, CURLOPT_CAINFO, standin_.caFile().c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_slist* headers = nullptr;
        // Any method other than "POST" goes out as a GET, and json is then ignored.
        if (method == "POST") {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            // libcurl keeps only the pointer, so json must outlive the transfer; this option also
            // makes the request a POST.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
        }
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
            char* type = nullptr;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
            // The string belongs to the handle and is copied before cleanup; it is null when the
            // reply had no content type.
            if (type) r.type = type;
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return r;
    }

    static Json::Value Parse(const std::string& text) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(text);
        Json::parseFromStream(b, in, &v, &errors);
        return v;
    }

    platformstandin::PlatformStandin standin_;
};

TEST_F(FrontendRoutes, ServesThePageAndItsFilesAndNothingBeside) {
    // %2e, %2f and %5c encode a dot, a slash and a backslash. An encoded slash must not act as a
    // separator: "..%2fserver.js" is a 404, while a whole segment "%2e%2e" steps up to the root
    // page.
    const struct {
        const char* path;
        long status;
        const char* type;     // start of the content type, for 200
        const char* contains;  // in the body, for 200
    } cases[] = {
        {"/", 200, "text/html", "signin-form"},
        {"/?1765540000000", 200, "text/html", "signin-form"},
        {"//", 200, "text/html", "signin-form"},
        {"/frontend/app.js", 200, "text/javascript", "NativeLogin"},
        {"//frontend///style.css", 200, "text/css", "--field"},
        {"/frontend/index.html", 200, "text/html", "/frontend/app.js"},
        {"/frontend/", 404, "", ""},
        {"/frontend/missing.js", 404, "", ""},
        {"/frontend/../server.js", 404, "", ""},
        {"/frontend/..%2fserver.js", 404, "", ""},
        {"/frontend/%2e%2e%2fserver.js", 404, "", ""},
        {"/frontend/..%5cserver.js", 404, "", ""},
        // Dot segments resolve before routing: these name the root page.
        {"/frontend/%2e%2e", 200, "text/html", "signin-form"},
        {"/frontend/..", 200, "text/html", "signin-form"},
        {"/frontend/lib%2frouter.js", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply r = Request("GET", c.path);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) continue;
        // rfind from position 0 is a prefix test, so a charset after the type does not matter.
        EXPECT_EQ(r.type.rfind(c.type, 0), 0u) << r.type;
        EXPECT_NE(r.body.find(c.contains), std::string::npos);
    }
}

TEST_F(FrontendRoutes, RepeatedSlashesReachTheApiAndTheLogKeepsThePath) {
    const Reply r = Request("POST", "//api//user/get-basic-info", "{\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Parse(r.body)["code"].asInt(), 0);
    EXPECT_EQ(Parse(r.body)["data"]["role"].asString(), "teacher");
    const Json::Value seen = standin_.requests();
    // Fatal, because the next line reads entry 0. Exactly one entry also means that fetching the
    // log is not itself logged.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"].asString(), "//api//user/get-basic-info");
}

TEST_F(FrontendRoutes, RecordedInterviewsNeedTheTeachersCredentials) {
    // A valid login without recordings still gives code 0 with an empty list, unlike a refused one
    // with code 1. The second row shows that unquoted keys are accepted too.
    const struct {
        const char* body;
        int code;
        int count;
    } cases[] = {
        {"{\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}", 0, 1},
        {"{mobile:\"13800000001\",password:\"teacher-psw\"}", 0, 1},
        {"{\"mobile\":\"13800000002\",\"password\":\"student-psw\"}", 0, 0},
        {"{\"mobile\":\"13800000001\",\"password\":\"wrong\"}", 1, 0},
        {"{\"mobile\":\"13800000001\"}", 1, 0},
        {"not json", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Json::Value reply = Parse(Request("POST", "/frontend/record-lessons", c.body).body);
        EXPECT_EQ(reply["code"].asInt(), c.code);
        // A null or absent data has size 0, so refused logins fit the same check.
        EXPECT_EQ(static_cast<int>(reply["data"].size()), c.count);
        if (c.count == 1) {
            EXPECT_EQ(reply["data"][0]["fileName"].asString(), "interview-1001.mp4");
            EXPECT_FALSE(reply["data"][0]["uid"].asString().empty());
        }
    }
}

}  // namespace
