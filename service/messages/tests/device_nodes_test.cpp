/*
 * Checks the device report that a client sends, the operating system name placed in it, and the
 * answer that comes back. The report is compared once as exact text and once by parsing it with
 * JsonCpp, which shows that quotes, backslashes and line breaks survive. A report with an
 * oversized part must come out empty instead of cut. Name lookup is tested with made-up version
 * data and temporary release files, so those results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>

#include "device_nodes.h"
#include "test_support.h"

namespace {

// Takes the system name from the running machine, so the exact comparison below holds on whatever
// host runs the tests.
std::string userAgent() { return getOsName() + " CPPCLIENT_1.0.1.1"; }

TEST(SendDeviceNode, EmptyReport) {
    SendDeviceNode node("N", "Q", false);
    node.setCurVoiceDevice("", "");
    node.setCurVideoDevice("", "");
    node.setPingTime(35);
    node.setPingInfo("Beijing,isp,1.2.3.4");
    // Fixes the layout byte for byte: the order of the members, six decimals for the volume, and
    // the space before the name and qq values. The ping time joins 35, "ms" and the ping info with
    // nothing between them.
    EXPECT_EQ(
        "[\"send device\",{\"voice\":{\"currentid\":\"\",\"devices\":[],\"currentname\":\"\","
        "\"volume\":0.000000},\"video\":{\"currentid\":\"\",\"devices\":[],\"currentname\":\"\"},"
        "\"pingtime\":\"35msBeijing,isp,1.2.3.4\",\"name\": \"N\",\"qq\": \"Q\",\"min\":300,"
        "\"userAgent\":\"" + userAgent() + "\",\"isok\":false}]",
        node.toJsonString());
}

TEST(SendDeviceNode, FullReportIsValidJsonWithEscapedTexts) {
    // The null qq must end up as an empty text in the report, which is checked after parsing.
    SendDeviceNode node("Na\"me", nullptr, true);
    node.addVoiceDevice("Mic \"USB\"", "0123abcd");
    node.addVoiceDevice("Line\\In", "ef");
    node.addVidoeDevice("Cam\n1", "99");
    node.setCurVoiceDevice("Mic \"USB\"", "0123abcd");
    node.setCurVideoDevice("Cam\n1", "99");
    node.setVoiceVolum(200);
    node.setPingInfo("");
    const std::string text = node.toJsonString();
    EXPECT_NE(std::string::npos, text.find("\"volume\":200.000000}"));
    // setPingTime is not called in this test, so 70 is the preset of a new node.
    EXPECT_NE(std::string::npos, text.find("\"pingtime\":\"70ms\""));
    EXPECT_NE(std::string::npos, text.find("\"isok\":true}]"));

    Json::Value root;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // Parsing the report back proves the escaping: a raw quote or line break inside a device name
    // would make the text invalid or change the values compared below.
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) << text;
    const Json::Value& report = root[1];
    EXPECT_EQ("Na\"me", report["name"].asString());
    EXPECT_EQ("", report["qq"].asString());
    ASSERT_EQ(2u, report["voice"]["devices"].size());
    EXPECT_EQ("Line\\In", report["voice"]["devices"][1]["name"].asString());
    EXPECT_EQ("Cam\n1", report["video"]["currentname"].asString());
    EXPECT_EQ(200.0, report["voice"]["volume"].asDouble());

    // The copy must carry the device lists and the current devices too, or its text would differ.
    SendDeviceNode copy(node);
    EXPECT_EQ(text, copy.toJsonString());
}

TEST(SendDeviceNode, TextsBeyondTheirLimitsAreRefused) {
    SendDeviceNode entry("N", "Q", true);
    // One name of 1100 characters voids the entire report; the entry is neither shortened nor left
    // out. Callers have to treat "" as having no report.
    entry.addVoiceDevice(std::string(1100, 'm').c_str(), "id");
    EXPECT_EQ("", entry.toJsonString());

    SendDeviceNode ping("N", "Q", true);
    ping.setPingInfo(std::string(200, 'p').c_str());
    EXPECT_EQ("", ping.toJsonString());

    SendDeviceNode whole("N", "Q", true);
    // Each name is less than half the length refused above, but ten of them come to 5000
    // characters, which exceeds what the whole report may hold.
    for (int i = 0; i < 10; ++i) whole.addVidoeDevice(std::string(500, 'c').c_str(), "id");
    EXPECT_EQ("", whole.toJsonString());
}

TEST(OsName, WindowsVersionTable) {
    struct Case {
        unsigned major, minor, platform;
        int product, architecture, serverR2;
        const char* name;
    };
    const int ws = OsVersionInfo::kProductWorkstation;
    // Version numbers alone do not decide the name. For 5.2, a workstation on AMD64 is XP x64,
    // another product type is Server 2003, and serverR2 set to 1 makes that R2. For 4.0 the
    // platform separates NT from 95. Unlisted pairs such as 6.3 give "", while 10.0 gives the
    // literal "unknow os", which is compared exactly as spelled.
    const Case cases[] = {
        {4, 0, OsVersionInfo::kPlatformNt, ws, 0, 0, "Microsoft Windows NT 4.0"},
        {4, 0, OsVersionInfo::kPlatformWin9x, 0, 0, 0, "Microsoft Windows 95"},
        {4, 0, 0, 0, 0, 0, ""},
        {4, 10, 1, 0, 0, 0, "Microsoft Windows 98"},
        {4, 90, 1, 0, 0, 0, "Microsoft Windows Me"},
        {4, 3, 1, 0, 0, 0, ""},
        {5, 0, 2, ws, 0, 0, "Microsoft Windows 2000"},
        {5, 1, 2, ws, 0, 0, "Microsoft Windows XP"},
        {5, 2, 2, ws, OsVersionInfo::kArchitectureAmd64, 0,
         "Microsoft Windows XP Professional x64 Edition"},
        {5, 2, 2, 3, 0, 0, "Microsoft Windows Server 2003"},
        {5, 2, 2, 3, 0, 1, "Microsoft Windows Server 2003 R2"},
        {5, 3, 2, ws, 0, 0, ""},
        {6, 0, 2, ws, 0, 0, "Microsoft Windows Vista"},
        {6, 0, 2, 3, 0, 0, "Microsoft Windows Server 2008"},
        {6, 1, 2, ws, 0, 0, "Microsoft Windows 7"},
        {6, 1, 2, 2, 0, 0, "Microsoft Windows Server 2008 R2"},
        {6, 2, 2, ws, 0, 0, "Microsoft Windows 10"},
        {6, 2, 2, 3, 0, 0, "Microsoft Windows Server 10"},
        {6, 3, 2, ws, 0, 0, ""},
        {10, 0, 2, ws, 0, 0, "unknow os"},
    };
    for (const Case& c : cases) {
        OsVersionInfo info;
        info.major = c.major;
        info.minor = c.minor;
        info.platformId = c.platform;
        info.productType = c.product;
        info.processorArchitecture = c.architecture;
        info.serverR2 = c.serverR2;
        EXPECT_EQ(c.name, osNameFromVersion(info)) << c.major << "." << c.minor;
    }
}

TEST(OsName, LinuxNameNeverClaimsWindows) {
    testsupport::TempDir dir;
    // NAME comes before PRETTY_NAME and is also the tail of that key, so the reader has to match
    // the whole key to return the longer text.
    testsupport::writeFile(dir.file("os-release"),
                           "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_EQ("Debian GNU/Linux 12 (bookworm)", osNameFromOsRelease(dir.file("os-release")));
    testsupport::writeFile(dir.file("bare"), "PRETTY_NAME=Plain\n");
    EXPECT_EQ("Plain", osNameFromOsRelease(dir.file("bare")));
    EXPECT_EQ("", osNameFromOsRelease(dir.file("missing")));

    // This reads the real machine, so only properties can be checked, not an exact name.
    const std::string name = getOsName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(std::string::npos, name.find("Windows"));
}

TEST(UpdateDeviceNode, Answer) {
    UpdateDeviceNode node("[\"update device\",{\"mobile\":\"m\",\"voiceid\":\"v\",\"videoid\":5}]");
    EXPECT_STREQ("m", node.mobile.toString());
    EXPECT_STREQ("v", node.voiceid.toString());
    EXPECT_STREQ("5", node.videoid.toString());

    // The second event has no videoid, so the earlier "5" must be cleared and not carried over.
    node.paserJson("[\"update device\",{\"mobile\":\"m\",\"voiceid\":\"v\"}]");
    EXPECT_STREQ("", node.videoid.toString());
    EXPECT_STREQ("v", node.voiceid.toString());

    for (const char* rejected : {"[\"update device\",{\"mobile\":\"m\"},3]", "", "[\"update device\",7]"}) {
        UpdateDeviceNode empty(rejected);
        EXPECT_STREQ("", empty.mobile.toString()) << rejected;
        EXPECT_STREQ("", empty.voiceid.toString()) << rejected;
        EXPECT_STREQ("", empty.videoid.toString()) << rejected;
    }
}

}  // namespace
