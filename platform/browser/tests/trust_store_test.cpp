// The browser's certificate database: made once per set of anchors in the
// cache folder, so a repeat start runs no certutil.
#include "trust_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

using namespace browser_internal;

namespace {

bool HaveTools() { return system("command -v certutil >/dev/null && command -v openssl >/dev/null") == 0; }

// A self-signed authority named cn, in PEM.
std::string MakeAuthority(const testsupport::TempDir& dir, const std::string& cn) {
    const std::string pem = dir.file(cn + ".pem"), key = dir.file(cn + ".key");
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            key + "' -out '" + pem + "' -days 2 -subj '/CN=" + cn +
                            "' -addext basicConstraints=critical,CA:TRUE 2>/dev/null";
    EXPECT_EQ(0, system(cmd.c_str()));
    return testsupport::readFile(pem);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

size_t Lines(const std::string& path) {
    return testsupport::exists(path) ? testsupport::readLines(path).size() : 0;
}

TEST(TrustStore, TheDatabaseOfTheSameAnchorsIsMadeOnceInTheCacheFolder) {
    if (!HaveTools()) GTEST_SKIP() << "certutil or openssl is not installed";
    testsupport::TempDir dir;
    const std::string cache = dir.file("cache"), bin = dir.file("bin"), calls = dir.file("calls");
    mkdir(cache.c_str(), 0700);
    mkdir(bin.c_str(), 0700);
    // A certutil that counts its runs before handing them to the real one.
    ASSERT_EQ(0, system(("command -v certutil >'" + dir.file("real") + "'").c_str()));
    std::string real = testsupport::readFile(dir.file("real"));
    while (!real.empty() && real.back() == '\n') real.pop_back();
    testsupport::writeFile(bin + "/certutil", "#!/bin/sh\necho \"$1\" >>'" + calls + "'\nexec '" + real + "' \"$@\"\n");
    chmod((bin + "/certutil").c_str(), 0755);
    ScopedEnv path("PATH", bin + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    const std::string first = MakeAuthority(dir, "first"), second = MakeAuthority(dir, "second");
    testsupport::writeFile(dir.file("anchors.pem"), first);
    ScopedEnv file("SSL_CERT_FILE", dir.file("anchors.pem"));
    ScopedEnv folder("SSL_CERT_DIR", dir.file("no-such-folder"));

    std::string home, error;
    ASSERT_TRUE(PrepareTrustHome(cache, dir.file("scratch"), &home, &error)) << error;
    EXPECT_EQ(cache + "/trust-" + TrustKey({first}), home);
    EXPECT_EQ(2u, Lines(calls));  // -N and one -A
    const std::string listed = dir.file("listed");
    ASSERT_EQ(0, system(("'" + real + "' -L -d 'sql:" + home + "/.pki/nssdb' >'" + listed + "'").c_str()));
    EXPECT_NE(std::string::npos, testsupport::readFile(listed).find("anchor 0"));

    // Again with the same anchors: the kept database, no certutil.
    std::string again;
    ASSERT_TRUE(PrepareTrustHome(cache, dir.file("scratch"), &again, &error)) << error;
    EXPECT_EQ(home, again);
    EXPECT_EQ(2u, Lines(calls));
    EXPECT_FALSE(testsupport::exists(dir.file("scratch")));

    // Another anchor is another database; the first stays for its anchors.
    testsupport::writeFile(dir.file("anchors.pem"), first + second);
    std::string other;
    ASSERT_TRUE(PrepareTrustHome(cache, dir.file("scratch"), &other, &error)) << error;
    EXPECT_EQ(cache + "/trust-" + TrustKey({first, second}), other);
    EXPECT_NE(home, other);
    EXPECT_EQ(5u, Lines(calls));
    EXPECT_TRUE(testsupport::exists(home + "/ready"));

    // Without a cache folder each start makes its own in the scratch folder.
    std::string scratch;
    ASSERT_TRUE(PrepareTrustHome("", dir.file("scratch"), &scratch, &error)) << error;
    EXPECT_EQ(dir.file("scratch"), scratch);
    EXPECT_EQ(8u, Lines(calls));
}

TEST(TrustStore, NoAnchorsBeyondTheSystemsNeedNoDatabase) {
    testsupport::TempDir dir;
    ScopedEnv file("SSL_CERT_FILE", dir.file("none.pem"));
    ScopedEnv folder("SSL_CERT_DIR", dir.file("no-such-folder"));
    std::string home = "x", error = "x";
    EXPECT_FALSE(PrepareTrustHome(dir.path(), dir.file("scratch"), &home, &error));
    EXPECT_EQ("", home);
    EXPECT_EQ("", error);
}

TEST(TrustStore, TheKeyFollowsEveryAnchorAndTheirOrder) {
    EXPECT_EQ(TrustKey({"a", "b"}), TrustKey({"a", "b"}));
    EXPECT_NE(TrustKey({"a", "b"}), TrustKey({"b", "a"}));
    EXPECT_NE(TrustKey({"ab"}), TrustKey({"a", "b"}));
    EXPECT_NE(TrustKey({"a"}), TrustKey({"a", "b"}));
    EXPECT_EQ(16u, TrustKey({}).size());
}

}  // namespace
