// A program the system tests run: "version" prints its product version;
// "kill <sleeper> <folder>" runs the kill scenario as the caller (it is named
// LmWebProcess itself) and exits 0 when only the right process died;
// "kill-other-user" does the same with a copy of itself run as another user;
// "sleep" sleeps, as the scenario's processes of this program's folder.
#include "system/system.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool Copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), 0755) == 0;
}

pid_t Start(const std::string& program, const char* arg) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string ExePath(pid_t pid) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// In ascending pid order: a sleeper of another case and one of the exact name
// in folders of their own, then two copies of this program (named
// LmWebProcess) that only sleep. Only the first of those two may end.
int KillScenario(const std::string& sleeper, const std::string& folder) {
    const std::string self = ExePath(getpid());
    std::vector<std::string> paths;
    std::vector<pid_t> pids;
    const char* names[] = {"lmwebprocess", "LmWebProcess"};
    for (int i = 0; i < 2; ++i) {
        std::string dir = folder + "/" + std::to_string(i);
        mkdir(dir.c_str(), 0700);
        std::string path = dir + "/" + names[i];
        if (!Copy(sleeper, path)) return fprintf(stderr, "cannot copy %s\n", sleeper.c_str()), 2;
        paths.push_back(path);
        pids.push_back(Start(path, "600"));
    }
    for (int i = 0; i < 2; ++i) {
        paths.push_back(self);
        pids.push_back(Start(self, "sleep"));
    }
    // The sleepers must have exec'd before they carry their names.
    for (size_t i = 0; i < pids.size(); ++i) {
        for (int tries = 0; tries < 100000 && ExePath(pids[i]) != paths[i]; ++tries) usleep(1000);
    }
    int rc = 0;
    pid_t killed = lmsystem::KillFirstProcessByName("LmWebProcess.exe");
    if (killed != pids[2]) {
        fprintf(stderr, "ended %d, wanted %d (self %d)\n", killed, pids[2], getpid());
        rc = 3;
    }
    int status = 0;
    if (waitpid(pids[2], &status, 0) != pids[2] || !WIFSIGNALED(status)) {
        fprintf(stderr, "the first LmWebProcess of this folder did not die by a signal\n");
        rc = 4;
    }
    for (size_t i : {size_t{0}, size_t{1}, size_t{3}}) {
        if (waitpid(pids[i], &status, WNOHANG) != 0) {
            fprintf(stderr, "sleeper %zu (%s) ended too\n", i, paths[i].c_str());
            rc = 5;
        }
    }
    for (size_t i : {size_t{0}, size_t{1}, size_t{3}}) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], &status, 0);
    }
    return rc;
}

// As root: a copy of this program run as another user (the lowest pid) and
// one run as the caller. Only the caller's may end.
int OtherUserScenario() {
    const std::string self = ExePath(getpid());
    const pid_t other = fork();
    if (other == 0) {
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.c_str(), "sleep",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    const pid_t mine = Start(self, "sleep");
    // The fork is this program already: the other's copy has started once it
    // runs it again as the other user.
    const auto started = [&] {
        struct stat st {};
        return stat(("/proc/" + std::to_string(other)).c_str(), &st) == 0 && st.st_uid == 65534 &&
               ExePath(other) == self;
    };
    for (int tries = 0; tries < 100000 && !started(); ++tries) usleep(1000);
    if (!started()) {
        fprintf(stderr, "the other user's copy did not start\n");
        return 2;
    }
    int rc = 0;
    const pid_t killed = lmsystem::KillFirstProcessByName("LmWebProcess");
    if (killed != mine) {
        fprintf(stderr, "ended %d, wanted %d (the other user's is %d)\n", killed, mine, other);
        rc = 3;
    }
    int status = 0;
    if (waitpid(other, &status, WNOHANG) != 0) {
        fprintf(stderr, "the other user's copy ended\n");
        rc = 5;
    }
    for (pid_t pid : {other, mine}) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "version") == 0) {
        printf("[%s]\n", lmsystem::ProductVersion().c_str());
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "kill") == 0) return KillScenario(argv[2], argv[3]);
    if (argc >= 2 && strcmp(argv[1], "kill-other-user") == 0) return OtherUserScenario();
    if (argc >= 2 && strcmp(argv[1], "sleep") == 0) {
        sleep(600);
        return 0;
    }
    return 64;
}
