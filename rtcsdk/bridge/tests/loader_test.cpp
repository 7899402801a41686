// Each case runs the probe as a new process: the engine library is loaded at
// most once per process. The probe sits in its own folder ("the module's
// folder"); LD_LIBRARY_PATH names a second folder ("the search path").
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the probe program in a child process against chosen engine variants and checks the lines it
// prints. A Probe owns a temporary folder with the module's folder and the search folder inside. A
// test first places engine variants, then calls run, which returns stdout and stderr merged as
// lines. The tests compare those lines either as an ordered selection or as the whole output.
class Probe {
public:
    Probe() {
        fs::create_directories(moduleDir());
        fs::create_directories(searchDir());
        // The probe is copied so that its own folder holds no engine except one that a test places
        // there.
        fs::copy_file(testsupport::programFolder() + "rtcsdk_bridge_probe", moduleDir() + "/rtcsdk_bridge_probe");
    }

    std::string moduleDir() const { return dir_.file("module"); }
    std::string searchDir() const { return dir_.file("search"); }
    std::string logPath(const std::string& name = "orvexsdk.log") const { return dir_.file(name); }

    // Places a fake engine variant as libOrvexRTCEngine.so in `folder`.
    void placeEngine(const std::string& variant, const std::string& folder) {
        // copy_file throws if the target exists, so each folder of a Probe can take one engine
        // only.
        fs::copy_file(testsupport::programFolder() + "bridge_fakes/librtcsdk_bridge_fake_" + variant + ".so",
                      folder + "/libOrvexRTCEngine.so");
    }

    std::vector<std::string> run(const std::string& arguments) {
        // The quotes protect paths with spaces; arguments goes in as it is, so callers quote their
        // own paths.
        const std::string command = "LD_LIBRARY_PATH='" + searchDir() + "' '" + moduleDir() +
                                    "/rtcsdk_bridge_probe' " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::vector<std::string> lines;
        // With no process the list is empty, and the caller's checks on expected lines then fail.
        if (pipe == nullptr) return lines;
        char buffer[1024];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            std::string line = buffer;
            // fgets keeps the newline; it is dropped so that lines compare equal to plain
            // literals.
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        const int status = pclose(pipe);
        // EXPECT, not ASSERT, so the lines still go back to the caller and its messages can show
        // them.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        return lines;
    }

private:
    testsupport::TempDir dir_;
};

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(BridgeLoader, LoadOutcomes) {
    struct Case {
        const char* name;
        const char* beside;  // variant in the module's folder, or ""
        const char* search;  // variant on the search path, or ""
        std::vector<std::string> expected;  // in order, among the output
        // Also serves as the mark of a successful load: in this table a trace service is created
        // exactly when loading succeeds.
        bool traceCreated;
    };
    // In the nocreate case the library is found and its version still reads 'nocreate' 7, yet the
    // load counts as failed. In the noversion case the load succeeds with an empty version, which
    // leaves two spaces in "ver  build 0". The fakes export no forwarder targets, so the
    // forwarders give -7 there just as with no engine at all.
    const std::vector<Case> cases = {
        {"absent", "", "",
         {"log 1 [che] Loading chat engine", "log 8 [che] Failed to load chat engine", "load 0 0", "version '' 0",
          "forwarders -7 -7 -7 null", "trace 0"},
         false},
        {"no createChatEngine", "nocreate", "",
         {"log 8 [che] Failed to load chat engine", "load 0 0", "version 'nocreate' 7", "trace 0"},
         false},
        {"no version export", "noversion", "",
         {"log 1 [che] Chat engine ver  build 0 loaded", "load 1 1", "version '' 0", "forwarders -7 -7 -7 null",
          "trace 1"},
         true},
        {"beside preferred", "beside", "search",
         {"log 1 [che] Chat engine ver beside build 7 loaded", "load 1 1", "version 'beside' 7"},
         true},
        {"search path", "", "search",
         {"log 1 [che] Chat engine ver search build 7 loaded", "load 1 1", "version 'search' 7"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Probe per case keeps an engine placed for one case out of the next.
        Probe probe;
        if (*c.beside) probe.placeEngine(c.beside, probe.moduleDir());
        if (*c.search) probe.placeEngine(c.search, probe.searchDir());
        const auto lines = probe.run("load '" + probe.logPath() + "'");
        auto at = lines.begin();
        for (const auto& want : c.expected) {
            // The search resumes at the last match, so expected lines must appear in table order,
            // while other lines may lie between them.
            at = std::find(at, lines.end(), want);
            ASSERT_NE(at, lines.end()) << "missing '" << want << "' in\n" << joined(lines);
        }
        // One attempt per process: the second load logs nothing.
        EXPECT_EQ(count(lines, "log 1 [che] Loading chat engine"), 1u) << joined(lines);
        EXPECT_EQ(count(lines, "log 8 [che] Failed to load chat engine"), c.traceCreated ? 0u : 1u);
        // Looks for a substring because the printed line starts with the variant's tag.
        const auto created = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("createTraceService") != std::string::npos;
        });
        EXPECT_EQ(created != lines.end(), c.traceCreated) << joined(lines);
    }
}

TEST(BridgeLoader, SecondTraceStartChangesNothing) {
    Probe probe;
    probe.placeEngine("beside", probe.moduleDir());
    const auto lines = probe.run("trace-twice '" + probe.logPath("a.log") + "' '" + probe.logPath("b.log") + "'");
    // The second start reports success too, but b.log never shows up: one create, one start with
    // a.log. The filter 15 is 0x0F, that is levels 1, 2, 4 and 8.
    const std::vector<std::string> expected = {
        "fake beside: createTraceService",
        "fake beside: start " + probe.logPath("a.log") + " 4096 15",
        "starts 1 1",
        "fake beside: write one line",
        "fake beside: stop",
        "fake beside: release",
    };
    // Compares the whole output, so an extra line fails the test as well as a missing one.
    EXPECT_EQ(lines, expected) << joined(lines);
}

TEST(BridgeLoader, CallbackNeedsARunningTraceService) {
    Probe probe;
    probe.placeEngine("beside", probe.moduleDir());
    const auto lines = probe.run("callback-before-start '" + probe.logPath() + "'");
    // Before the start there is no service to attach to, so the result is null and the engine sees
    // nothing. Of the three writes only the middle one yields an event, since releasing the
    // callback sets null in the engine before the last write.
    const std::vector<std::string> expected = {
        "early null",
        "fake beside: createTraceService",
        "fake beside: start " + probe.logPath() + " 4096 15",
        "fake beside: write before callback",
        "fake beside: setCallback set",
        "late set",
        "fake beside: write with callback",
        "event 2 with callback",
        "fake beside: setCallback null",
        "fake beside: write after release",
        "fake beside: stop",
        "fake beside: release",
    };
    EXPECT_EQ(lines, expected) << joined(lines);
}

}  // namespace
