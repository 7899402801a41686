// The SDK log writes through the service the layer above installs, and
// through nothing while none is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"
#include "log_service.h"

namespace {

using namespace orvex;

// Stands in for the real log service and records what reaches it, so that the test can compare
// whole sequences. Lines and control calls go to separate lists, in order of arrival. The test
// walks through three phases: no service installed, one installed, and removed again.
class RecordingService final : public commons::log_service {
public:
    bool write(int level, const char* text) override {
        // The line is recorded before the running state is reported, so a write after stop still
        // appears in the list although it returns false.
        lines.push_back(std::to_string(level) + " " + text);
        return running;
    }
    bool start(const char* path, int maxFileSize) override {
        calls.push_back("start " + std::string(path) + " " + std::to_string(maxFileSize));
        return running = true;
    }
    void stop() override {
        calls.push_back("stop");
        running = false;
    }
    void flush() override { calls.push_back("flush"); }
    int set_file(const char* path, int maxFileSize) override {
        calls.push_back("file " + std::string(path) + " " + std::to_string(maxFileSize));
        // 7 differs from the 0 returned with no service, which proves that the result is passed
        // through.
        return 7;
    }
    void set_filter(int mask) override { calls.push_back("filter " + std::to_string(mask)); }

    bool running = false;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
};

TEST(SdkLogService, LinesAndControlGoToTheInstalledServiceOnly) {
    RecordingService service;
    EXPECT_FALSE(commons::start_log_service("/nowhere.log", 10));
    EXPECT_FALSE(commons::write_log(1, "none installed"));
    EXPECT_EQ(0, commons::set_log_file("/nowhere.log", 10));

    commons::install_log_service(&service);
    EXPECT_TRUE(commons::start_log_service("/a.log", 100));
    commons::log(1, "line %d", 1);
    // The default filter does not let level 0x100 through, so the service does not see this line.
    commons::log(0x100, "filtered out");
    EXPECT_EQ(7, commons::set_log_file("/b.log", 200));
    // 0x101 is 257 and lets through both level 1 and level 0x100.
    commons::set_log_filter(0x101);
    commons::log(0x100, "now passes");
    commons::flush_log();
    commons::stop_log_service();
    EXPECT_FALSE(commons::write_log(1, "after the stop"));
    // The service is a local object, so it must be uninstalled before the test ends. The filter is
    // put back for the same process.
    commons::install_log_service(nullptr);
    commons::set_log_filter(commons::kDefaultLogFilter);
    commons::log(1, "removed");

    EXPECT_EQ((std::vector<std::string>{"1 line 1", "256 now passes", "1 after the stop"}), service.lines);
    EXPECT_EQ((std::vector<std::string>{"start /a.log 100", "file /b.log 200", "filter 257", "flush", "stop"}),
              service.calls);
}

}  // namespace
