/*
 * Checks the zlib buffer helpers and the zip archive helpers, by round trip and by handing their
 * output to Python's zlib and zipfile, so that a mistake shared by the writing and the reading
 * side still shows. Refused calls are tested for their -1 and for what they must leave alone: the
 * output string, the archive and the folder around it. The archive tests work inside a TempDir and
 * list it to prove that no temporary file stays.
 */
#include "zip_helpers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

using namespace orvex::commons;

namespace {

// Bytes that deflate poorly, so that sizes near the inflate cap are real.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        // The multiplication wraps modulo 2^32, and the byte is taken from bits 16 to 23 because
        // the low bits of such a generator repeat after short periods. The same seed gives the
        // same bytes, so a failing run can be repeated.
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return s;
}

// A folder that cannot be opened gives an empty list. The order is whatever readdir returns, so
// callers compare the count or a list of one name.
std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Runs Debian's python3 with the script and arguments; its standard output.
std::string python(const std::string& script, const std::vector<std::string>& args, int& status) {
    testsupport::TempDir tmp;
    const std::string file = tmp.file("check.py");
    testsupport::writeFile(file, script);
    // Single quotes carry spaces through the shell unchanged, so neither the path nor an argument
    // may contain a single quote.
    std::string command = "/usr/bin/python3 '" + file + "'";
    for (const auto& a : args) command += " '" + a + "'";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    // pclose waits for the child and returns a wait status, not an exit code: exit code 1 arrives
    // as 256 and becomes 1 here. A child that did not exit normally is reported as -1, like a
    // failed popen.
    const int raw = ::pclose(p);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

}  // namespace

TEST(CommonsHashCompressionTest, RoundTripsUpToTheCap) {
    // The last size is exactly the cap, which must still be accepted; the next test takes one byte
    // more and expects a refusal.
    for (const size_t n : {size_t(1), size_t(1000), kMaxInflatedBytes}) {
        // Noise tests the room the compressor is given, since it hardly shrinks. The run of one
        // letter is the opposite case: a very small stream that inflates to the full size.
        for (const std::string& input : {noise(n, uint32_t(n)), std::string(n, 'a')}) {
            SCOPED_TRACE(n);
            std::string packed;
            ASSERT_EQ(compress_buffer(input, packed), 0);
            // The old content shows that the result replaces the string and is not appended to it.
            std::string unpacked = "old";
            ASSERT_EQ(uncompress_buffer(packed, unpacked), 0);
            EXPECT_EQ(unpacked, input);
        }
    }
}

TEST(CommonsHashCompressionTest, RefusalsLeaveTheOutputAlone) {
    std::string over;
    // Compressing has no cap, so this succeeds; only inflating the stream must fail, by a single
    // byte.
    ASSERT_EQ(compress_buffer(noise(kMaxInflatedBytes + 1, 3), over), 0);
    std::string packed;
    ASSERT_EQ(compress_buffer("some policy text, some policy text", packed), 0);
    std::string corrupt = packed;
    // The changed byte either breaks the deflate data or yields a text that fails the checksum at
    // the end of the stream.
    corrupt[corrupt.size() / 2] ^= 0x55;
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"empty", ""},
        {"inflates past the cap", over},
        {"corrupt", corrupt},
        {"truncated", packed.substr(0, packed.size() - 3)},
        {"not zlib", "plain text"},
    };
    // The truncated case loses three of the four checksum bytes that end a zlib stream, so all the
    // data is there and still it must be refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        EXPECT_EQ(uncompress_buffer(c.input, out), -1);
        EXPECT_EQ(out, "unchanged");
    }
    std::string out = "unchanged";
    EXPECT_EQ(compress_buffer("", out), -1);
    EXPECT_EQ(out, "unchanged");
}

TEST(CommonsHashCompressionTest, PythonZlibReadsTheStream) {
    testsupport::TempDir tmp;
    // One half hardly compresses and the other is a single run, so the stream covers both kinds of
    // data.
    const std::string input = noise(5000, 11) + std::string(5000, 'z');
    std::string packed;
    ASSERT_EQ(compress_buffer(input, packed), 0);
    testsupport::writeFile(tmp.file("packed"), packed);
    testsupport::writeFile(tmp.file("plain"), input);
    int status = 0;
    // A stream that zlib rejects raises an exception and shows in the exit status; one that
    // inflates to other bytes prints "differs".
    const std::string out = python(
        "import sys, zlib\n"
        "data = zlib.decompress(open(sys.argv[1], 'rb').read())\n"
        "print('same' if data == open(sys.argv[2], 'rb').read() else 'differs')\n",
        {tmp.file("packed"), tmp.file("plain")}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "same\n");
}

TEST(CommonsHashZipTest, PythonZipfileListsAndReadsTheArchive) {
    testsupport::TempDir tmp;
    const std::string archive = tmp.file("logs.zip");
    const std::string big = noise(200000, 5);
    testsupport::writeFile(tmp.file("report.bin"), big);
    // The first call creates the archive and the next two extend it. Python lists entries in the
    // order they were added, which the expected text below relies on.
    ASSERT_EQ(zip_add_string(archive, "first.txt", "hello"), 0);
    // The data starts with a zero byte, so it survives only if the given length is used and not a
    // string's end.
    ASSERT_EQ(zip_add_buffer(archive, "dir/second.bin", "\x00\x01\x02", 3), 0);
    ASSERT_EQ(zip_add_file(archive, "report.bin", tmp.file("report.bin")), 0);
    // Only the archive: no temporary file stays beside it.
    EXPECT_EQ(folder_entries(tmp.path()).size(), 2u);

    int status = 0;
    const std::string out = python(
        "import sys, zipfile, hashlib\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.file_size, hashlib.sha256(z.read(i)).hexdigest()[:16])\n",
        {archive}, status);
    EXPECT_EQ(status, 0);
    int hstatus = 0;
    const std::string digests = python(
        "import sys, hashlib\n"
        "for a in sys.argv[1:]:\n"
        "    print(hashlib.sha256(open(a, 'rb').read()).hexdigest()[:16])\n",
        {tmp.file("report.bin")}, hstatus);
    // The digests output ends with its own newline, which closes the last expected line.
    EXPECT_EQ(out, "first.txt 5 2cf24dba5fb0a30e\n"
                   "dir/second.bin 3 ae4b3280e56e2faf\n"
                   "report.bin 200000 " + digests);

    std::string data;
    // The entry was stored as first.txt: lookup ignores case.
    ASSERT_EQ(zip_extract_to_string(archive, "FIRST.TXT", data), 0);
    EXPECT_EQ(data, "hello");
    ASSERT_EQ(zip_extract_to_string(archive, "report.bin", data), 0);
    EXPECT_EQ(data, big);
}

TEST(CommonsHashZipTest, RefusalsLeaveNoFileBehind) {
    testsupport::TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    testsupport::writeFile(tmp.file("empty"), "");
    EXPECT_EQ(zip_add_string("", "entry", "data"), -1);
    EXPECT_EQ(zip_add_string(archive, "", "data"), -1);
    EXPECT_EQ(zip_add_string(archive, "entry", ""), -1);
    EXPECT_EQ(zip_add_buffer(archive, "entry", nullptr, 4), -1);
    EXPECT_EQ(zip_add_file(archive, "entry", tmp.file("empty")), -1);
    EXPECT_EQ(zip_add_file(archive, "entry", tmp.file("missing")), -1);
    // A folder can be opened for reading, so it is refused by the check for a regular file, not by
    // the open.
    EXPECT_EQ(zip_add_file(archive, "entry", tmp.path()), -1);
    EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"empty"});

    // A file that is no archive is left as it was.
    testsupport::writeFile(archive, "not a zip");
    // The text is copied to a temporary file and refused there as an archive, so the original is
    // never written to.
    EXPECT_EQ(zip_add_string(archive, "entry", "data"), -1);
    EXPECT_EQ(testsupport::readFile(archive), "not a zip");
    EXPECT_EQ(folder_entries(tmp.path()).size(), 2u);
}

TEST(CommonsHashZipTest, ExtractToFileReportsWhatHappened) {
    testsupport::TempDir tmp;
    const std::string archive = tmp.file("a.zip");
    const std::string target = tmp.file("out.txt");
    // zip_extract_to_file uses the entry name as the destination path too, so the entry is stored
    // under the full path of the target.
    ASSERT_EQ(zip_add_string(archive, target, "extracted"), 0);
    EXPECT_EQ(zip_extract_to_file(archive, target), 0);
    EXPECT_EQ(testsupport::readFile(target), "extracted");

    std::string data = "unchanged";
    EXPECT_EQ(zip_extract_to_string(archive, "absent", data), -1);
    EXPECT_EQ(zip_extract_to_string(tmp.file("missing.zip"), target, data), -1);
    EXPECT_EQ(data, "unchanged");
    // Nothing extracted is a failure, and no file is made.
    EXPECT_EQ(zip_extract_to_file(archive, tmp.file("absent")), -1);
    EXPECT_FALSE(testsupport::exists(tmp.file("absent")));
}
