/*
 * Runs the system helpers against literal expected texts: each table case is a function that turns
 * a helper's result into a string, so paths, numbers and success flags are all compared the same
 * way. The cases run in table order and share one temporary folder and the process environment,
 * and two of the APPDATA cases depend on that order. Two probe programs are started to read a
 * version from a real executable. The hardware address has its own test, because its value differs
 * by machine and only its form can be checked.
 */
#include "system_helpers.h"
#include "test_support.h"
#include "text_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

std::string Joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
}

std::string RunProgram(const std::string& path) {
    std::string out;
    // A program that cannot be started gives an empty text, which differs from the "[]" line of a
    // probe without a version.
    if (FILE* p = popen(path.c_str(), "r")) {
        char buf[128];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    // st is read only after stat succeeded; a missing path is simply not a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a helper gives for one input, as text, against what it must give.
TEST(ShellHelpers, OneTableOfInputsAndResults) {
    testsupport::TempDir dir;
    const std::string d = dir.path();
    const std::string chinese = "\xE8\xAF\xBE\xE4\xBB\xB6/\xE5\xB9\xBB\xE7\x81\xAF\xE7\x89\x87.ppt";  // 课件/幻灯片.ppt
    // The size shows that no padding is counted: the Chinese path is 20 bytes but 10 units. On
    // invalid input the second conversion is skipped, so "a" plus a cut-off sequence gives "failed
    // 2 " with nothing after the space.
    auto roundTrip = [](const std::string& ansi) {
        std::u16string wide;
        std::string back;
        bool ok = AnsiToWideStr(ansi, wide) && WideToAnsiStr(wide, back);
        return (ok ? "ok " : "failed ") + std::to_string(wide.size()) + " " + back;
    };
    // cwd is entered first so that a relative APPDATA such as "a" creates its folder inside the
    // temporary one.
    auto userDataDir = [d](const char* appData, const std::string& cwd) {
        if (appData) setenv("APPDATA", appData, 1); else unsetenv("APPDATA");
        setenv("XDG_DATA_HOME", (d + "/xdg").c_str(), 1);
        mkdir((d + "/xdg").c_str(), 0700);
        char here[4096];
        if (!getcwd(here, sizeof here)) return std::string("no cwd");
        if (chdir(cwd.c_str()) != 0) return std::string("no chdir");
        std::string got = GetUserDataDir();
        // Checked before going back, since a relative result only resolves from cwd.
        bool made = IsFolder(got);
        if (chdir(here) != 0) return std::string("no chdir back");
        return got + (made ? " made" : " missing");
    };
    const std::string bin = testsupport::programFolder();
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string want;
    } cases[] = {
        {"ascii round trip", [&] { return roundTrip("C:/lesson/p1.png"); }, "ok 16 C:/lesson/p1.png"},
        {"chinese round trip, exact length", [&] { return roundTrip(chinese); }, "ok 10 " + chinese},
        {"invalid ansi fails", [&] { return roundTrip("a\xE5\xB9"); }, "failed 2 "},
        {"lone surrogate fails", [&] {
             std::string out;
             return std::string(WideToAnsiStr(std::u16string(1, char16_t(0xDC00)), out) ? "ok" : "failed");
         }, "failed"},
        {"utf8 to ansi passes valid text", [&] { return Utf8ToAnsi(chinese.c_str()); }, chinese},
        {"ansi to utf8 of invalid text", [&] { return AnsiToUtf8("x\xFF"); }, ""},
        {"growing replacement", [&] {
             std::u16string t = u"a\\b\\\\c";
             int r = ReplaceAllW(t, u"\\", u"\\\\");
             std::string out;
             WideToAnsiStr(t, out);
             return std::to_string(r) + " " + out;
         }, "-1 a\\\\b\\\\\\\\c"},
        {"localhost", [&] { return Joined(GetHostAddressList("localhost")); }, "127.0.0.1"},
        {"dotted loopback", [&] { return Joined(GetHostAddressList("127.0.0.1")); }, "127.0.0.1"},
        {"digit-led name", [&] { return Joined(GetHostAddressList("1abc")); }, ""},
        {"empty host", [&] { return Joined(GetHostAddressList("")); }, ""},
        {"one-character APPDATA", [&] { return userDataDir("a", d); }, "aTaviraData/ made"},
        {"APPDATA with a separator", [&] { return userDataDir((d + "/roam/").c_str(), d); },
         d + "/roam/TaviraData/ missing"},
        {"APPDATA without one", [&] { mkdir((d + "/roam").c_str(), 0700); return userDataDir((d + "/roam").c_str(), d); },
         d + "/roam/TaviraData/ made"},
        {"APPDATA unset", [&] { return userDataDir(nullptr, d); }, d + "/xdg/TaviraData/ made"},
        {"program with a version record", [&] { return RunProgram(bin + "shell_version_probe"); }, "[1.0.1.1]\n"},
        {"program without one", [&] { return RunProgram(bin + "shell_version_probe_plain"); }, "[]\n"},
        {"file size", [&] { testsupport::writeFile(d + "/f", "12345"); return std::to_string(GetFileSizeByName(d + "/f")); }, "5"},
        {"missing file size", [&] { return std::to_string(GetFileSizeByName(d + "/none")); }, "0"},
    };
    // The roam folder must still be absent when its "missing" case runs; the case after it creates
    // the folder.
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
    // Both variables belong to the process and would otherwise reach later tests.
    unsetenv("APPDATA");
    unsetenv("XDG_DATA_HOME");
}

TEST(ShellHelpers, MacAddressIsTwelveHexDigitsOrNothing) {
    const std::string mac = GetMacAddress();
    if (mac.empty()) GTEST_SKIP() << "no adapter with a hardware address here";
    // Six bytes at two digits each, without separators.
    ASSERT_EQ(mac.size(), 12u);
    for (char c : mac) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << mac;
    EXPECT_NE(mac, "000000000000") << "loopback is skipped";
}

}  // namespace
