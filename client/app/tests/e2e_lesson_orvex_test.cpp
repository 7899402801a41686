// A lesson whose sound and pictures go through the RTC wrapper, the SDK and
// the media engine: the stand-in names "orvex" as the lesson's audio channel,
// so each classroom enters the call on its own (the teacher as uid 1, the
// student with the uid of its mobile). The SDK finds the channel-lookup,
// relay and report stand-ins (testing/rtc) on 127.0.0.121-123; each machine's
// engine captures its microphone, the monitor of a null sink into which a
// tone of its own plays, and plays what it hears into another null sink of
// its own on the test run's PulseAudio daemon.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "far_media.h"
#include "lesson_machine.h"

namespace clienttest {
namespace {

constexpr const char* kReportAddress = "127.0.0.121";
constexpr const char* kRelayAddress = "127.0.0.122";
constexpr const char* kLookupAddress = "127.0.0.123";
constexpr const char* kNowhere = "127.0.0.129:9";  // policy and recording: nothing answers there
constexpr unsigned kTeacherUid = 1;
constexpr unsigned kStudentUid = 800000002;  // the student's mobile, folded as the classroom does

// A stand-in script of testing/rtc: its output goes to a file (the relay
// writes a line per datagram, so nothing may hold it back), its input stays
// open until Stop.
class ScriptServer {
public:
    ~ScriptServer() { Stop(); }
    bool Start(const std::string& script, const std::vector<std::string>& args, const std::string& output) {
        output_ = output;
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) _exit(93);
            dup2(in[0], 0);
            dup2(fd, 1);
            std::vector<std::string> argv{"python3", "-u", script};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> pointers;
            for (auto& a : argv) pointers.push_back(a.data());
            pointers.push_back(nullptr);
            execv("/usr/bin/python3", pointers.data());
            _exit(127);
        }
        ::close(in[0]);
        input_ = in[1];
        return pid_ > 0 && WaitFor([&] { return (port_ = ReadyPort()) > 0 || !Running(); }, std::chrono::seconds(30)) &&
               port_ > 0;
    }
    void Stop() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) {
            if (!WaitFor([&] { return !Running(); }, std::chrono::seconds(30))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
    }
    int port() const { return port_; }

private:
    bool Running() {
        if (pid_ <= 0 || exited_) return false;
        exited_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
        return !exited_;
    }
    int ReadyPort() const {
        std::ifstream in(output_);
        std::string first;
        Json::Value ready;
        if (!std::getline(in, first) || !Json::Reader().parse(first, ready)) return -1;
        return ready["event"].asString() == "ready" ? ready["port"].asInt() : -1;
    }
    std::string output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1;
    int port_ = -1;
};

// Whether the eight bars of the engine's pattern fill the panel's picture:
// a 4:3 frame fitted into the panel, each bar's centre at half height.
bool ShowsBars(const Frame& f, const Box& panel, std::string* why) {
    static const int kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    if (!f.valid()) return false;
    const int w = panel.right - panel.left, h = panel.bottom - panel.top;
    const int pictureW = std::min(w, h * 4 / 3);
    const int left = panel.left + (w - pictureW) / 2;
    for (int bar = 0; bar < 8; ++bar) {
        const int x = left + (2 * bar + 1) * pictureW / 16;
        const unsigned char* p = f.at(x, panel.top + h / 2);
        for (int c = 0; c < 3; ++c)
            if (std::abs(p[c] - kBars[bar][c]) > 48) {
                *why = "bar " + std::to_string(bar) + " at " + std::to_string(x) + " is " + std::to_string(p[0]) +
                       "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
                return false;
            }
    }
    return true;
}

// The last decoded audio and video counts the engine logged for uid.
std::pair<unsigned, unsigned> DecodedCounts(const std::string& log, unsigned uid) {
    std::pair<unsigned, unsigned> last{0, 0};
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        const size_t at = l.find("[engine] uid ");
        unsigned who = 0, audio = 0, played = 0, video = 0;
        if (at != std::string::npos &&
            std::sscanf(l.c_str() + at, "[engine] uid %u audio decoded %u played %u video decoded %u", &who, &audio,
                        &played, &video) == 4 &&
            who == uid)
            last = {audio, video};
    }
    return last;
}

struct Side {
    Machine* machine;
    unsigned uid;
    int tone;
    std::string sink;   // the speaker
    std::string mouth;  // what the microphone hears: a tone plays into it
    std::vector<std::string> modules;
};

class OrvexLesson : public LessonTest {
protected:
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        for (const char* tool : {"xdotool", "xmodmap", "unshare", "pactl", "parec"})
            if (Command(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        if (Command("unshare --pid --fork --mount-proc true 2>&1; echo $?") != "0\n")
            GTEST_SKIP() << "no PID namespace can be made here";
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
        pictures_ = fs::current_path().string() + "/e2e_lesson_orvex";
        fs::create_directories(pictures_);
        for (const auto& e : fs::directory_iterator(pictures_))
            if (e.path().extension() == ".ppm") fs::remove(e.path());

        const std::string rtc = std::string(SOURCE_DIR) + "/testing/rtc/";
        ASSERT_TRUE(report_.Start(rtc + "report_server.py", {"--address", kReportAddress, "--port", "0"},
                                  dir_.file("report.jsonl")));
        ASSERT_TRUE(relay_.Start(rtc + "relay_server.py", {"--address", kRelayAddress, "--port", "0"},
                                 dir_.file("relay.jsonl")));
        ASSERT_TRUE(lookup_.Start(rtc + "lookup_server.py",
                                  {"--address", kLookupAddress, "--port", "0", "--media",
                                   std::string(kRelayAddress) + ":" + std::to_string(relay_.port())},
                                  dir_.file("lookup.jsonl")));

        ASSERT_TRUE(standin_.start()) << standin_.error();
        standin_.putStorageFile("cplus/cplusupdate.json",
                                "{\"code\":0,\"ver\":\"" + Version() + "\",\"updateMsg\":[],\"fullUpdateUrl\":\"" +
                                    standin_.storageUrl() + "cplus/none.exe\",\"slide_addr\":\"" +
                                    standin_.baseUrl() + "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
        ASSERT_FALSE(standin_
                         .control("POST", "socket/audio-channel",
                                  std::string("{\"lessonUID\":\"") + kLesson + "\",\"name\":\"orvex\"}")
                         .empty());
        teacher_ = std::make_unique<Machine>("teacher", dir_.path() + "/teacher", pictures_);
        student_ = std::make_unique<Machine>("student", dir_.path() + "/student", pictures_);
        sides_ = {{teacher_.get(), kTeacherUid, 440, "", "", {}}, {student_.get(), kStudentUid, 660, "", "", {}}};
        for (Side& side : sides_) {
            side.sink = "e2e_orvex_" + std::to_string(side.uid) + "_" + std::to_string(getpid());
            side.mouth = side.sink + "_mouth";
            for (const std::string& module :
                 {"module-null-sink sink_name=" + side.sink, "module-null-sink sink_name=" + side.mouth,
                  "module-sine sink=" + side.mouth + " frequency=" + std::to_string(side.tone)}) {
                std::string id = Command("pactl load-module " + module + " 2>/dev/null");
                while (!id.empty() && id.back() == '\n') id.pop_back();
                ASSERT_FALSE(id.empty()) << "pactl load-module " << module;
                side.modules.push_back(id);
            }
            std::string error;
            ASSERT_TRUE(side.machine->Prepare("{\"url\":\"" + standin_.baseUrl() +
                                                  "/\",\"audiochannel\":[\"orvex\",\"tavira\"],\"level\":2,\"direct\":0}",
                                              &error))
                << error;
            // The SDK's override file is read from the program's working folder.
            testsupport::writeFile(side.machine->dir() + "/app/orvexsdk.json",
                                   std::string("{\"rtc.channel_mode\":0,\"rtc.ulno_list\":[\"") + kLookupAddress +
                                       "\"],\"rtc.ulno_port\":" + std::to_string(lookup_.port()) + "}");
            testsupport::writeFile(side.machine->dir() + "/engine.json",
                                   "{\"microphones\":[{\"id\":\"mic\",\"name\":\"Lesson Microphone\",\"source\":\"" +
                                       side.mouth + ".monitor\"}],\"cameras\":[{\"id\":\"/dev/video-lesson\",\"name\":\"Lesson Camera\"}],"
                                       "\"recording_device\":\"mic\",\"camera\":\"/dev/video-lesson\","
                                       "\"playout\":\"pulse\"}");
        }
    }

    void TearDown() override {
        teacher_.reset();
        student_.reset();
        for (const Side& side : sides_)
            for (auto it = side.modules.rbegin(); it != side.modules.rend(); ++it)
                Command("pactl unload-module " + *it + " 2>&1");
        lookup_.Stop();
        relay_.Stop();
        report_.Stop();
    }

    std::vector<std::string> Extras(const Side& side) const {
        std::string lookups = "::1";
        for (int i = 0; i < 8; ++i) lookups += std::string(",") + kLookupAddress;
        return {"ORVEX_ENGINE_CONFIG=" + side.machine->dir() + "/engine.json",
                "PULSE_SINK=" + side.sink,
                "ORVEXRTC_REPORT_SERVERS=" + std::string(kReportAddress) + ":" + std::to_string(report_.port()),
                "ORVEXRTC_REPORT_HOST=",
                "ORVEXRTC_ULNO_BUILTIN=" + lookups,
                "ORVEXRTC_ULNO_HOST=",
                "ORVEXRTC_ICE_BUILTIN=127.0.0.128,127.0.0.128,127.0.0.128,127.0.0.128",
                std::string("ORVEXRTC_POLICY_ADDRESS=") + kNowhere,
                "ORVEXRTC_POLICY_HOST=",
                std::string("ORVEXRTC_RECORDING_ADDRESS=") + kNowhere,
                "ORVEXRTC_RECORDING_HOST="};
    }
    static std::string SdkLog(const Side& side) {
        return testsupport::readFile(side.machine->dir() + "/local/Orvex/LmClient/orvexsdk.log");
    }
    static std::string WrapperLog(const Side& side) {
        return testsupport::readFile(side.machine->dir() + "/app/bin/lmovrex.log");
    }

    ScriptServer report_, relay_, lookup_;
    std::unique_ptr<Machine> teacher_, student_;
    std::vector<Side> sides_;
};

TEST_F(OrvexLesson, TeacherAndStudentHearAndSeeEachOtherThroughTheSdk) {
    for (const Side& side : sides_) ASSERT_TRUE(side.machine->Start(Extras(side)));
    const std::string teacherRoom = SignInAndEnter(*teacher_, kTeacherMobile, "teacher-psw", true);
    ASSERT_FALSE(teacherRoom.empty()) << stuck_ << teacher_->Log();
    const std::string studentRoom = SignInAndEnter(*student_, kStudentMobile, "student-psw", false);
    ASSERT_FALSE(studentRoom.empty()) << stuck_ << student_->Log();

    // The teacher starts once the student's arrival is queued on the UI
    // thread (its socket thread logs it after handing it over).
    const std::string arrival = std::string("onUserConnect ") + kStudentMobile + ":" + SocketOf(kStudentMobile) + " inserted";
    ASSERT_TRUE(WaitFor([&] {
        return testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log").find(arrival) != std::string::npos;
    })) << "the teacher did not hear of the student";
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kStartLesson.cx(), classroomat::kStartLesson.cy()));

    // Each classroom entered the call from the audio channel's event.
    for (const Side& side : sides_)
        ASSERT_TRUE(WaitFor([&] { return WrapperLog(side).find("Orvex_EnterRoom") != std::string::npos; }))
            << side.machine->dir() << " never entered the call\n" << WrapperLog(side);

    // 1. The far side's moving bars in each small panel.
    for (const Side& side : sides_) {
        std::string why = "no screen";
        ASSERT_TRUE(WaitFor([&] { return ShowsBars(side.machine->Screen(), classroomat::kSmallVideo, &why); }))
            << side.machine->dir() << ": " << why << (side.machine->Capture("no-bars"), "");
        const std::string before = PanelPixels(side.machine->Capture("bars"), classroomat::kSmallVideo);
        EXPECT_TRUE(WaitFor([&] { return PanelPixels(side.machine->Screen(), classroomat::kSmallVideo) != before; }))
            << side.machine->dir() << ": the small panel's picture does not change";
    }

    // 2. The far microphone's tone in each machine's sink.
    for (size_t i = 0; i < sides_.size(); ++i) {
        const Side& side = sides_[i];
        const Side& far = sides_[1 - i];
        EXPECT_EQ(FarToneIn(side.sink, far.tone, side.tone), "") << side.machine->dir();
    }

    // 3. The far uid's decoded sound and pictures in each SDK log.
    for (size_t i = 0; i < sides_.size(); ++i) {
        const Side& side = sides_[i];
        const unsigned far = sides_[1 - i].uid;
        EXPECT_TRUE(WaitFor([&] {
            const auto counts = DecodedCounts(SdkLog(side), far);
            return counts.first > 0 && counts.second > 0;
        })) << side.machine->dir() << ": nothing of uid " << far << " decoded";
    }

    // 4. The lesson ends: the room's "lesson end", as the stand-in sends it
    // on the teacher's end frame (the teacher's classroom has no button of
    // its own for it yet). Both leave the call.
    ASSERT_FALSE(standin_.control("POST", "socket/emit", "{\"event\":\"lesson end\"}").empty());
    for (const Side& side : sides_)
        EXPECT_TRUE(WaitFor([&] {
            const std::string log = WrapperLog(side);
            const size_t entered = log.find("Orvex_EnterRoom");
            return entered != std::string::npos && log.find("Orvex_LeaveRoom", entered) != std::string::npos;
        }))
            << side.machine->dir() << " did not leave the call\n" << WrapperLog(side);
}

}  // namespace
}  // namespace clienttest
