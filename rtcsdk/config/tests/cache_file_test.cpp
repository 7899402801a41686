/*
 * Checks the cache document's exact bytes and the rules for reading and writing its file.
 * Documents are encoded in memory or written into a temporary folder, then compared with literal
 * Thrift compact bytes, read back, or handed to a Python peer that judges the same file with
 * another Thrift runtime. The tests also cover unknown fields carried through a rewrite, a short
 * document written over a longer one, and broken input that must leave the caller's document as it
 * was. Each test makes its own folder, so they share no state and can run in any order.
 */
#include "cache_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "test_support.h"

using namespace orvex::rtc::cache;

namespace {

// Runs the Python peer; true when its checks passed.
bool peer(const std::string& command, const std::string& path, const std::string& arg = "") {
    // The line goes through the shell with each part in single quotes, so a path or argument must
    // not contain a single quote itself.
    const std::string line = "PYTHONPATH='" THRIFT_PY_DIR "' /usr/bin/python3 '" THRIFT_PEER "' " + command + " '" +
                             path + "'" + (arg.empty() ? "" : " '" + arg + "'");
    return std::system(line.c_str()) == 0;
}

// Byte strings are compared in this form so that a failure prints readable bytes. The loop takes
// unsigned char because a negative char would index outside the digit table.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string encoded(const CacheDocument& doc) {
    std::string bytes;
    EXPECT_TRUE(encodeDocument(doc, bytes));
    return bytes;
}

CacheDocument readBack(const std::string& path) {
    CacheDocument doc;
    // Starting from -1 shows that a successful read sets the error to 0 itself.
    int error = -1;
    EXPECT_TRUE(readCacheFile(path, doc, error));
    EXPECT_EQ(error, 0);
    return doc;
}

void write(const std::string& path, const CacheDocument& doc) {
    int error = -1;
    // A failed ASSERT here leaves this helper only; the calling test goes on to its next line.
    ASSERT_TRUE(writeCacheFile(path, doc, error));
    EXPECT_EQ(error, 0);
}

TEST(CacheFile, EmptyDocumentIsTheStopByteAlone) {
    testsupport::TempDir dir;
    const std::string path = dir.file(kCacheFileName);
    write(path, CacheDocument());
    EXPECT_EQ(testsupport::readFile(path), std::string(1, '\0'));
    EXPECT_TRUE(peer("check-empty", path));

    const CacheDocument back = readBack(path);
    EXPECT_FALSE(back.__isset.dnsList || back.__isset.lastSid || back.__isset.failedSid || back.__isset.policy ||
                 back.__isset.dnsList2);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CacheFile, OnlyLastSidWritesFieldTwoAndTheStop) {
    testsupport::TempDir dir;
    const std::string path = dir.file(kCacheFileName);
    const std::string sid = "0123456789ABCDEF0123456789ABCDEF";
    CacheDocument doc;
    doc.__set_lastSid(sid);
    write(path, doc);
    // In the compact protocol a field header holds the id's step in the high nibble and the type
    // in the low one. 0x28 is a step of 2 from 0 and type 8, a string; 0x20 is its length, 32.
    EXPECT_EQ(testsupport::readFile(path), std::string("\x28\x20", 2) + sid + std::string(1, '\0'));
    EXPECT_TRUE(peer("check-lastsid", path, sid));

    const CacheDocument back = readBack(path);
    EXPECT_TRUE(back.__isset.lastSid);
    EXPECT_EQ(back.lastSid, sid);
    EXPECT_FALSE(back.__isset.failedSid || back.__isset.policy || back.__isset.dnsList || back.__isset.dnsList2);
}

TEST(CacheFile, EarlierDnsListAndUnknownFieldsFromPython) {
    testsupport::TempDir dir;
    const std::string python = dir.file("python.dat");
    ASSERT_TRUE(peer("make-legacy", python));

    // Read as written by the other runtime: unknown fields skipped, the
    // earlier DNS list kept with its flag, the trailer after the stop ignored.
    CacheDocument doc = readBack(python);
    ASSERT_TRUE(doc.__isset.dnsList);
    EXPECT_TRUE(doc.__isset.lastSid);
    EXPECT_FALSE(doc.__isset.dnsList2 || doc.__isset.policy || doc.__isset.failedSid);
    ASSERT_EQ(doc.dnsList.size(), 2u);
    EXPECT_EQ(doc.dnsList["net-b"]["host.example"].ipList, (std::vector<int32_t>{16777343, -1}));
    EXPECT_EQ(doc.dnsList["net-a"]["b.example"].expired, -5);

    // The known fields alone go to a fresh file here, because this document was read without
    // collecting the unknown ones.
    const std::string ours = dir.file(kCacheFileName);
    write(ours, doc);
    EXPECT_TRUE(peer("check-legacy", ours));

    // Read with its unknown fields (a list of structs, a struct, a boolean
    // carried in its type nibble, a long-form id) and written back over the
    // same file: nothing changed, so every byte, trailer included, stays.
    const std::string original = testsupport::readFile(python);
    CacheDocument kept;
    UnknownFields unknown;
    int error = -1;
    ASSERT_TRUE(readCacheFile(python, kept, unknown, error));
    // Collecting unknown fields must not change what is read into the known ones.
    EXPECT_EQ(kept, doc);
    ASSERT_EQ(unknown.size(), 4u);
    const int16_t ids[] = {7, 8, 9, 300};
    // Ids come back absolute and in file order, although the file stores most of them as steps
    // from the previous id.
    for (size_t i = 0; i < unknown.size(); ++i) EXPECT_EQ(unknown[i].id, ids[i]);
    EXPECT_EQ(unknown[2].type, 1);  // true
    EXPECT_TRUE(unknown[2].value.empty());
    ASSERT_TRUE(writeCacheFile(python, kept, unknown, error));
    EXPECT_EQ(hex(testsupport::readFile(python)), hex(original));
    EXPECT_TRUE(peer("check-later", python));

    // A changed document still carries them, after its own fields.
    kept.__set_lastSid("ABCD");
    // This writes over the same file, so the peer must find the new lastSid and the later fields
    // in one valid document.
    ASSERT_TRUE(writeCacheFile(python, kept, unknown, error));
    EXPECT_TRUE(peer("check-later", python, "ABCD"));
    UnknownFields again;
    ASSERT_TRUE(readCacheFile(python, kept, again, error));
    EXPECT_EQ(again, unknown);
}

TEST(CacheFile, UnknownTopLevelFieldsComeBackAsRead) {
    // Two cases worked through. In "long-form ids", 01 01 is a true with the zigzag id -1, 05 D0
    // 0F 02 is an i32 with id 1000 (2000 before zigzag), and 15 steps to 1001. In "before the
    // known fields", ids 6 and 2 come in as 65 02 and 08 04, and go out as 28 for id 2 followed by
    // 45, a step of 4 back to id 6.
    const struct {
        const char* name;
        std::string bytes;
        const char* lastSid;    // set before writing back, when not null
        std::string expected;   // empty: the input itself
    } cases[] = {
        {"boolean false, its value in the nibble", std::string("\x62\x28\x01X\x00", 5), nullptr, ""},
        {"long-form ids, negative and large, then a delta", std::string("\x01\x01\x05\xD0\x0F\x02\x15\x04\x00", 9),
         nullptr, ""},
        {"before the known fields: moved after them", std::string("\x65\x02\x08\x04\x01X\x00", 7), nullptr,
         std::string("\x28\x01X\x45\x02\x00", 6)},
        {"known id with another wire type: kept while unused", std::string("\x25\x04\x00", 3), nullptr, ""},
        {"known id with another wire type: left out once written", std::string("\x25\x04\x00", 3), "Y",
         std::string("\x28\x01Y\x00", 4)},
        {"inside a known struct: dropped as Thrift does",
         std::string("\x4C\x16\x02\x4C\x00\x00\x00", 7), nullptr, std::string("\x4C\x16\x02\x00\x00", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheDocument doc;
        UnknownFields unknown;
        ASSERT_TRUE(decodeDocument(c.bytes.data(), c.bytes.size(), doc, unknown));
        // Setting lastSid claims id 2 for the known field. The unknown i32 read under that id must
        // then go, or the output would hold the id twice.
        if (c.lastSid) doc.__set_lastSid(c.lastSid);
        std::string out;
        ASSERT_TRUE(encodeDocument(doc, unknown, out));
        EXPECT_EQ(hex(out), hex(c.expected.empty() ? c.bytes : c.expected));
    }

    // Fields that could not have been read are refused, not written.
    const UnknownField bad[] = {{6, 0, "x"}, {6, 13, "x"}, {6, 1, "x"}, {6, 5, ""}};
    // Type 0 is the stop marker, a boolean has its value in the type and so takes no bytes, and an
    // i32 needs at least one byte. A refused field fails the whole encoding and leaves the output
    // string alone.
    for (const UnknownField& field : bad) {
        std::string out = "before";
        EXPECT_FALSE(encodeDocument(CacheDocument(), UnknownFields{field}, out)) << int(field.type);
        EXPECT_EQ(out, "before");
    }
}

TEST(CacheFile, MapsAreWrittenInByteOrderOfTheirKeys) {
    testsupport::TempDir dir;
    const std::string path = dir.file(kCacheFileName);
    CacheDocument doc;
    DnsItem2 item;
    item.__set_ipList({"10.0.0.1", "::1"});
    // The names are inserted out of order. One is a prefix of another, and one starts with 0xC3,
    // which sorts after ASCII only when bytes compare as unsigned.
    for (const char* net : {"wifi-a1", "zz", "wifi-a", "\xC3\xA9t\xC3\xA9"}) {
        for (const char* host : {"b.example", "a.example.com", "a.example"}) doc.dnsList2[net][host] = item;
    }
    // Filling the map by index does not raise its presence flag, so it is raised by hand.
    doc.__isset.dnsList2 = true;
    write(path, doc);
    EXPECT_TRUE(peer("check-order", path));
    const std::string bytes = testsupport::readFile(path);
    // Searching for "wifi-a" also hits inside "wifi-a1". If the longer key came first, both
    // searches would give the same offset and the strict comparison would fail.
    EXPECT_LT(bytes.find("wifi-a"), bytes.find("wifi-a1"));
}

// Writing does not truncate the file. The stop byte ends the document, so a reader ignores what
// remains of the longer one behind it.
TEST(CacheFile, ShorterDocumentOverwritesTheStartAndLeavesTheRest) {
    testsupport::TempDir dir;
    const std::string path = dir.file(kCacheFileName);
    CacheDocument longer;
    longer.__set_lastSid(std::string(32, 'A'));
    longer.__set_failedSid(std::string(32, 'B'));
    Policy policy;
    policy.__set_expired(1700000000);
    policy.__set_params("params");
    longer.__set_policy(policy);
    write(path, longer);
    const std::string before = testsupport::readFile(path);

    CacheDocument shorter;
    shorter.__set_lastSid("C");
    write(path, shorter);
    const std::string after = testsupport::readFile(path);
    // The short document is four bytes: 28 01, the letter C and the stop. Everything from offset 4
    // on must still be the longer document's.
    const std::string shortBytes = encoded(shorter);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, shortBytes.size()), shortBytes);
    EXPECT_EQ(after.substr(shortBytes.size()), before.substr(shortBytes.size()));

    const CacheDocument back = readBack(path);
    EXPECT_TRUE(back.__isset.lastSid);
    EXPECT_EQ(back.lastSid, "C");
    EXPECT_FALSE(back.__isset.failedSid || back.__isset.policy);

    // Written again, the longer document is whole again.
    write(path, longer);
    EXPECT_EQ(testsupport::readFile(path), before);
}

TEST(CacheFile, AlwaysWrittenFieldsGoOutWithoutTheirFlags) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Nested structs are not documents of their own, so the values are written straight through
    // Thrift's compact protocol.
    auto bytesOf = [](const auto& value) {
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        apache::thrift::protocol::TCompactProtocol protocol(buffer);
        value.write(&protocol);
        return buffer->getBufferAsString();
    };
    DnsItem2 dns2;
    Policy policy;
    PolicyDocument policyDoc;
    DnsItem dns;
    dns.__set_expired(0);
    // In each expectation the first field is a zero integer: 16 00 for an i64 in field 1, 15 00
    // for an i32. 19 08 and 19 05 are field 2 as empty lists of strings and of i32, with the size
    // in the high nibble of the second byte.
    const Case cases[] = {
        {"DnsItem2", bytesOf(dns2), std::string("\x16\x00\x19\x08\x00", 5)},
        {"DnsItem", bytesOf(dns), std::string("\x16\x00\x19\x05\x00", 5)},
        {"Policy", bytesOf(policy), std::string("\x16\x00\x00", 3)},
        {"PolicyDocument", bytesOf(policyDoc), std::string("\x15\x00\x00", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(c.bytes), hex(c.expected)) << c.name;
    // The setter of such a field stores the value without raising the flag, so the flag cannot
    // tell whether a program set it.
    EXPECT_FALSE(dns.__isset.expired);
}

TEST(CacheFile, PolicyBodyDecodesFromMemory) {
    PolicyDocument doc;
    ASSERT_TRUE(decodeDocument("\x15\x02\x00", 3, doc));
    // Integers are zigzag encoded, so the byte 02 stands for 1.
    EXPECT_EQ(doc.version, 1);
    EXPECT_TRUE(doc.__isset.version);
    EXPECT_FALSE(doc.__isset.params);
    EXPECT_TRUE(doc.params.empty());

    ASSERT_TRUE(decodeDocument("\x28\x03xyz\x00", 6, doc));
    EXPECT_TRUE(doc.__isset.params);
    EXPECT_EQ(doc.params, "xyz");
    // Decoding into a used document replaces it as a whole: the version from the first body is
    // gone.
    EXPECT_FALSE(doc.__isset.version);
}

TEST(CacheFile, BadBytesFailWithoutTouchingTheDocument) {
    // Lengths are varints. FF FF FF FF 0F is 2^32 - 1, which is -1 as a signed 32-bit length, and
    // FE FF FF FF 07 is 2^31 - 2, far beyond the bytes that follow. Such claims must fail against
    // the input's size.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut inside a string", std::string("\x28\x05\x41\x42", 4)},
        {"no stop field", std::string("\x28\x01\x41", 3)},
        {"unknown wire type", std::string("\x2D\x00\x00", 3)},
        {"negative string length", std::string("\x28\xFF\xFF\xFF\xFF\x0F", 6)},
        {"string claims 2 GiB", std::string("\x28\xFE\xFF\xFF\xFF\x07\x41\x00", 8)},
        {"list string claims 2 GiB", std::string("\x39\x18\xFE\xFF\xFF\xFF\x07\x00", 8)},
        {"list claims more structs than bytes",
         std::string("\x5B\x01\x8B\x01n\x01\x8C\x01h\x29\xFC\xFF\xFF\xFF\xFF\x07\x00", 17)},
        {"map claims more entries than bytes", std::string("\x5B\xFF\xFF\xFF\xFF\x07\x8B", 7)},
        // 2^28 doubles of 8 bytes: a count times size that no int holds.
        {"list claims 2^28 doubles", std::string("\x19\xF7\x80\x80\x80\x80\x01\x00", 8)},
        {"set claims 2^28 doubles", std::string("\x1A\xF7\x80\x80\x80\x80\x01\x00", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheDocument doc;
        // A value set beforehand shows that a failed decoding leaves the document alone, rather
        // than clearing or half filling it.
        doc.__set_lastSid("kept");
        EXPECT_FALSE(decodeDocument(c.bytes.data(), c.bytes.size(), doc));
        EXPECT_EQ(doc.lastSid, "kept");
        EXPECT_TRUE(doc.__isset.lastSid);
        EXPECT_FALSE(doc.__isset.dnsList2);

        testsupport::TempDir dir;
        const std::string path = dir.file(kCacheFileName);
        testsupport::writeFile(path, c.bytes);
        int error = 0;
        EXPECT_FALSE(readCacheFile(path, doc, error));
        // The file reader reports undecodable content as EBADMSG, which sets it apart from the
        // errno of a failed open.
        EXPECT_EQ(error, EBADMSG);
        EXPECT_EQ(doc.lastSid, "kept");
    }

    // A field of a known id but another wire type is skipped, not an error.
    CacheDocument doc;
    ASSERT_TRUE(decodeDocument("\x25\x04\x00", 3, doc));
    EXPECT_FALSE(doc.__isset.lastSid);
}

TEST(CacheFile, MissingFileAndUnwritableFolderReportErrno) {
    testsupport::TempDir dir;
    CacheDocument doc;
    int error = 0;
    EXPECT_FALSE(readCacheFile(dir.file("absent.dat"), doc, error));
    EXPECT_EQ(error, ENOENT);
    // Writing does not create missing folders, so the caller must have made the data folder first.
    EXPECT_FALSE(writeCacheFile(dir.file("no-such-folder/orvexsdk.dat"), doc, error));
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
