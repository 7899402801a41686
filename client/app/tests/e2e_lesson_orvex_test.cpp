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

#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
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

// When the SDK log first held a line with text, from the line's own stamp
// ("2026-01-01 12:00:00.123 ..."), in milliseconds; -1 without such a line.
int64_t LineTimeMs(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    const size_t start = log.rfind('\n', at);
    std::tm t{};
    int millis = 0;
    if (std::sscanf(log.c_str() + (start == std::string::npos ? 0 : start + 1), "%d-%d-%d %d:%d:%d.%d", &t.tm_year,
                    &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &millis) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t)) * 1000 + millis;
}

struct Side {
    Machine* machine;
    unsigned uid;
    std::unique_ptr<MachineSound> sound;
};

class OrvexLesson : public LessonTest {
protected:
    void SetUp() override {
        const std::string missing = MissingForLesson({"xdotool", "xmodmap", "unshare", "pactl", "parec"});
        if (!missing.empty()) GTEST_SKIP() << missing;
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

        ASSERT_TRUE(StartStandInAndMachines());
        ASSERT_FALSE(standin_
                         .control("POST", "socket/audio-channel",
                                  std::string("{\"lessonUID\":\"") + kLesson + "\",\"name\":\"orvex\"}")
                         .empty());
        for (auto [machine, uid, tone] : {std::tuple{teacher_.get(), kTeacherUid, 440},
                                          std::tuple{student_.get(), kStudentUid, 660}}) {
            const std::string tag = "e2e_orvex_" + std::to_string(uid) + "_" + std::to_string(getpid());
            sides_.push_back({machine, uid, std::make_unique<MachineSound>(tag, tone)});
            ASSERT_EQ(sides_.back().sound->failed(), "");
        }
        for (const Side& side : sides_) {
            // The SDK's override file is read from the program's working folder.
            testsupport::writeFile(side.machine->dir() + "/app/orvexsdk.json",
                                   std::string("{\"rtc.channel_mode\":0,\"rtc.ulno_list\":[\"") + kLookupAddress +
                                       "\"],\"rtc.ulno_port\":" + std::to_string(lookup_.port()) + "}");
            testsupport::writeFile(side.machine->dir() + "/engine.json",
                                   "{\"microphones\":[{\"id\":\"mic\",\"name\":\"Lesson Microphone\",\"source\":\"" +
                                       side.sound->microphone() + "\"}],\"cameras\":[{\"id\":\"/dev/video-lesson\",\"name\":\"Lesson Camera\"}],"
                                       "\"recording_device\":\"mic\",\"camera\":\"/dev/video-lesson\","
                                       "\"playout\":\"pulse\"}");
        }
    }

    void TearDown() override {
        teacher_.reset();
        student_.reset();
        sides_.clear();
        lookup_.Stop();
        relay_.Stop();
        report_.Stop();
    }

    std::vector<std::string> Extras(const Side& side) const {
        std::string lookups = "::1";
        for (int i = 0; i < 8; ++i) lookups += std::string(",") + kLookupAddress;
        return {"ORVEX_ENGINE_CONFIG=" + side.machine->dir() + "/engine.json",
                "PULSE_SINK=" + side.sound->speaker(),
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
    std::vector<Side> sides_;
};

TEST_F(OrvexLesson, TeacherAndStudentHearAndSeeEachOtherThroughTheSdk) {
    for (const Side& side : sides_) ASSERT_TRUE(side.machine->Start(Extras(side)));
    const std::string teacherRoom = SignInAndEnter(*teacher_, kTeacherMobile, "teacher-psw", true);
    ASSERT_FALSE(teacherRoom.empty()) << stuck_ << teacher_->Log();
    const std::string studentRoom = SignInAndEnter(*student_, kStudentMobile, "student-psw", false);
    ASSERT_FALSE(studentRoom.empty()) << stuck_ << student_->Log();

    ASSERT_TRUE(TeacherKnowsTheStudent(false)) << "the teacher did not hear of the student";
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

    // 1b. Each side decoded the other's first picture within 2 s of both
    // being in the call (each side's "peer ... is online"): the joining side
    // comes into a stream of the other's that is past its key frame, and has
    // to ask for one rather than wait for the next periodic one. The times are
    // the SDK logs' own stamps, not when this test looked.
    {
        std::vector<int64_t> online, decoded;
        for (size_t i = 0; i < sides_.size(); ++i) {
            const std::string log = SdkLog(sides_[i]);
            const std::string far = std::to_string(sides_[1 - i].uid);
            online.push_back(LineTimeMs(log, "[pm] peer " + far + " is online"));
            decoded.push_back(LineTimeMs(log, "onRemoteFirstFrameDecoded user " + far + " "));
            ASSERT_GT(online.back(), 0) << sides_[i].machine->dir() << ": no \"peer " << far << " is online\"";
            ASSERT_GT(decoded.back(), 0) << sides_[i].machine->dir() << ": no first picture of " << far << " decoded";
        }
        const int64_t together = *std::max_element(online.begin(), online.end());
        for (size_t i = 0; i < sides_.size(); ++i) {
            std::cout << sides_[i].machine->dir() << ": the far picture decoded " << decoded[i] - together
                      << " ms after both were in the call\n";
            EXPECT_LE(decoded[i] - together, 2000)
                << sides_[i].machine->dir() << ": the far picture came " << decoded[i] - together
                << " ms after both were in the call";
        }
    }

    // 2. The far microphone's tone in each machine's sink.
    for (size_t i = 0; i < sides_.size(); ++i) {
        const Side& side = sides_[i];
        const Side& far = sides_[1 - i];
        EXPECT_EQ(FarToneIn(side.sound->speaker(), far.sound->tone(), side.sound->tone()), "") << side.machine->dir();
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
