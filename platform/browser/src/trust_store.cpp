/*
 * Collects the PEM certificates named by two environment variables and has certutil import them
 * into an NSS database below a home folder. PrepareTrustHome drives the rest: it gathers the
 * anchors, hashes them into a folder name, and either reuses a finished folder in the cache or
 * builds one aside and renames it into place. A marker file, written after a successful build,
 * tells a finished folder from a partial one. Without a cache folder it can write to, the database
 * is built in the scratch folder.
 */
#include "trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace browser_internal {
namespace {

constexpr auto kToolTimeout = std::chrono::seconds(60);
constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kEnd = "-----END CERTIFICATE-----";
constexpr size_t kMaxTrustFileBytes = 16 * 1024 * 1024;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemFolder = "/etc/ssl/certs";
constexpr const char* kSystemShared = "/usr/share/ca-certificates/";

// Gives "" for a missing path, for anything but a regular file and for one above 16 MiB, so the
// caller simply finds no certificates there. stat follows links, so a link to a certificate file
// is read.
std::string ReadSmallFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxTrustFileBytes)
        return "";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a tool to its end (bounded); true when it exited with 0.
bool RunTool(const std::vector<std::string>& argv) {
    // The pointers borrow argv's strings, which outlive the spawn; the list must end with a null.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    const auto until = std::chrono::steady_clock::now() + kToolTimeout;
    int status = 0;
    // WNOHANG gives 0 while the child still runs, so the deadline can be checked between polls.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            // The killed child must still be waited for, or it would stay as a zombie.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The system's store is the browser's own already: only other anchors are added.
bool IsSystemStore(const char* path) {
    // Links are resolved first, so another name for the system's bundle is recognised as well.
    // realpath allocates the result, which is freed here; a path that does not resolve does not
    // count as the system's.
    char* real = realpath(path, nullptr);
    if (real == nullptr) return false;
    const std::string r = real;
    free(real);
    return r == kSystemBundle || r == kSystemFolder || r.compare(0, strlen(kSystemShared), kSystemShared) == 0;
}

std::vector<std::string> AnchorTexts() {
    std::vector<std::string> certs;
    // Keeps the order of first sight and drops a certificate whose text is already listed, so one
    // found in both the file and the folder is imported once.
    auto add = [&certs](const std::string& path) {
        for (std::string& c : PemCertificates(ReadSmallFile(path)))
            if (std::find(certs.begin(), certs.end(), c) == certs.end()) certs.push_back(std::move(c));
    };
    if (const char* file = getenv("SSL_CERT_FILE"); file && *file && !IsSystemStore(file)) add(file);
    if (const char* dir = getenv("SSL_CERT_DIR"); dir && *dir && !IsSystemStore(dir)) {
        if (DIR* d = opendir(dir)) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') add(std::string(dir) + "/" + e->d_name);
            closedir(d);
        }
    }
    return certs;
}

}  // namespace

std::vector<std::string> PemCertificates(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    // A BEGIN without a later END stops the scan. Each block is cut from BEGIN to END and given
    // one newline, so the surrounding text does not affect the comparison of certificates.
    while ((at = text.find(kBegin, at)) != std::string::npos) {
        size_t end = text.find(kEnd, at);
        if (end == std::string::npos) break;
        end += std::char_traits<char>::length(kEnd);
        out.push_back(text.substr(at, end - at) + "\n");
        at = end;
    }
    return out;
}

namespace {

// Makes home/.pki/nssdb trusting every one of certs.
bool BuildTrustHome(const std::string& home, const std::vector<std::string>& certs, std::string* error) {
    const std::string pki = home + "/.pki", db = pki + "/nssdb";
    // The results are not checked because the folders may exist already, as one made by mkdtemp
    // does; if one cannot be made, certutil fails next.
    mkdir(home.c_str(), 0700);
    mkdir(pki.c_str(), 0700);
    mkdir(db.c_str(), 0700);
    if (!RunTool({"certutil", "-N", "-d", "sql:" + db, "--empty-password"})) {
        *error = "certutil could not make the browser's certificate database";
        return false;
    }
    int added = 0;
    for (size_t i = 0; i < certs.size(); ++i) {
        const std::string file = home + "/anchor.pem";
        {
            // The inner scope closes the file, and so flushes it, before certutil reads it.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << certs[i];
        }
        // The index gives each anchor its own nickname; "C" in the first trust field marks an
        // authority for TLS servers.
        if (RunTool({"certutil", "-A", "-d", "sql:" + db, "-n", "anchor " + std::to_string(i), "-t", "C,,", "-a",
                     "-i", file}))
            ++added;
        unlink(file.c_str());
    }
    // One accepted anchor is enough for success.
    if (added == 0) *error = "certutil took none of the trust anchors";
    return added > 0;
}

void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st {};
            // lstat does not follow links: a link to a folder is unlinked and the folder's content
            // stays. Children go first because rmdir takes only an empty folder.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

constexpr const char* kReadyMark = "/ready";

bool IsReady(const std::string& home) {
    struct stat st {};
    return stat((home + kReadyMark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string TrustKey(const std::vector<std::string>& certs) {
    // FNV-1a over the anchors in order, each closed by a zero byte.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 0x100000001b3ull;
    };
    for (const std::string& c : certs) {
        for (char ch : c) mix(static_cast<unsigned char>(ch));
        // The zero byte keeps the boundaries in the hash: "ab", "c" and "a", "bc" would otherwise
        // mix the same bytes.
        mix(0);
    }
    char out[17];
    snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

bool PrepareTrustHome(const std::string& cache, const std::string& scratch, std::string* home, std::string* error) {
    error->clear();
    home->clear();
    const std::vector<std::string> certs = AnchorTexts();
    if (certs.empty()) return false;
    if (cache.empty()) {
        if (!BuildTrustHome(scratch, certs, error)) return false;
        *home = scratch;
        return true;
    }
    // A database made once for these anchors serves every later start: certutil
    // costs a start about a tenth of a second.
    const std::string keyed = cache + "/trust-" + TrustKey(certs);
    if (IsReady(keyed)) {
        *home = keyed;
        return true;
    }
    // Made aside and renamed into place, so a start never sees a half-made one.
    std::string pattern = cache + "/trust-new-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        if (!BuildTrustHome(scratch, certs, error)) return false;
        *home = scratch;
        return true;
    }
    const std::string fresh = buf.data();
    if (!BuildTrustHome(fresh, certs, error)) {
        RemoveTree(fresh);
        return false;
    }
    // The temporary stream is closed at the end of this statement, so the mark exists before the
    // folder gets its final name.
    std::ofstream(fresh + kReadyMark).put('\n');
    if (rename(fresh.c_str(), keyed.c_str()) != 0) {
        // Another start put its own there first (or a broken one stands in
        // the way): this one is used as it is, where it was made.
        if (IsReady(keyed)) {
            RemoveTree(fresh);
            *home = keyed;
        } else {
            *home = fresh;
        }
        return true;
    }
    *home = keyed;
    return true;
}

}  // namespace browser_internal
