/*
 * Checks a cache of slide sets, each stored under an id with a teacher doc id, a file name, a
 * visible flag and a list of slide addresses. The tests cover lookups in both directions, merging
 * on a repeated add, the JSON file and the choice of that file from a lesson uid. A cache needs a
 * path before save() or load() can reach a file, and its destructor saves too, so several tests
 * end one cache's scope before another reads the same file.
 */
#include "slide_local_cache.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testsupport::TempDir;

// The test framework builds a new fixture for each test, so no test sees another's files. Caches
// are locals of the test body and are therefore destroyed, with their last save, before folder_
// is.
class SlideLocalCacheTest : public ::testing::Test {
protected:
    // Builds the same path that setLessonFile() makes from the folder and a uid; the last test
    // compares the two.
    std::string file(const std::string& name = "lesson-1") { return folder_.path() + "/" + name + ".slide"; }

    TempDir folder_;
};

// Each row puts one argument to both lookups, once as an address and once as a position. Position
// 0 is ambiguous: address 3 really sits there, but the unknown address 7 gives 0 as well.
TEST_F(SlideLocalCacheTest, LookupsFollowTheRecordOrFallBackToTheirArgument) {
    SlideLocalCache cache;
    const std::vector<int> addrs{3, 4, 5};
    cache.add("set", "7", "name.pptx", false, &addrs);

    struct Case {
        const char* id;
        int argument;
        int pos;   // getPosByAddr(id, argument)
        int addr;  // getAddrByPos(id, argument)
    };
    const Case cases[] = {
        {"set", 5, 2, 5},       // address 5 sits at position 2; position 5 is out of range
        {"set", 7, 0, 7},       // unknown address gives position 0
        {"set", 1, 0, 4},       // position 1 shows slide 4
        {"set", 3, 0, 3},       // position 3 is out of range
        {"set", -1, 0, -1},     // negative positions are out of range
        {"other", 9, 9, 9},     // no record: the argument itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache.getPosByAddr(c.id, c.argument), c.pos) << c.id << " " << c.argument;
        EXPECT_EQ(cache.getAddrByPos(c.id, c.argument), c.addr) << c.id << " " << c.argument;
    }
    // Without a record a set counts as visible and its name is an empty text, not null.
    EXPECT_FALSE(cache.isVisible("set"));
    EXPECT_TRUE(cache.isVisible("other"));
    EXPECT_STREQ(cache.getFileName("set"), "name.pptx");
    EXPECT_STREQ(cache.getFileName("other"), "");
    EXPECT_EQ(cache.firstAddr("set"), 3);
    EXPECT_EQ(cache.firstAddr("other"), 0);

    const std::vector<int> none;
    // A record with an empty list differs from no record: address 4 gives position 0 here, while
    // an unknown id would give back 4.
    cache.add("empty", "", "e", true, &none);
    EXPECT_EQ(cache.getPosByAddr("empty", 4), 0);
    EXPECT_EQ(cache.firstAddr("empty"), 0);
}

TEST_F(SlideLocalCacheTest, AddingAnExistingIdKeepsItsTeacherDocIdAndNumbersWithoutAList) {
    SlideLocalCache cache;
    cache.setPath(file());
    const std::vector<int> addrs{1, 2};
    cache.add("b-set", "5", "first", true, &addrs);
    // The second add replaces the name and the flag only. The doc id stays \"5\", and a null list
    // means \"no change\", so [1,2] survives.
    cache.add("b-set", "99", "second", false, nullptr);
    cache.add("a-set", "", "a", true, nullptr);
    cache.save();
    // Records are written in id order, not in the order they were added: a-set comes first
    // although it was added last.
    EXPECT_EQ(testsupport::readFile(file()),
              "[{\"slideId\":\"a-set\",\"slideTeacherDocId\":\"\",\"slideFileName\":\"a\","
              "\"visible\":1,\"slideAddrs\":[]},"
              "{\"slideId\":\"b-set\",\"slideTeacherDocId\":\"5\",\"slideFileName\":\"second\","
              "\"visible\":0,\"slideAddrs\":[1,2]}]");

    // A list that is not null does replace the old one. Addresses may be negative, so a negative
    // result is no sign of failure.
    const std::vector<int> replaced{-3};
    cache.add("b-set", "", "third", true, &replaced);
    EXPECT_EQ(cache.getAddrByPos("b-set", 0), -3);
}

TEST_F(SlideLocalCacheTest, NamesWithQuotesAndBackslashesAreReadBack) {
    const std::string name = "Say \"hi\" \\ back\n\ttab \xE4\xB8\xAD.pptx";
    {
        // The inner scope ends the writing cache before the file is read, so its destructor cannot
        // write after the load.
        SlideLocalCache cache;
        cache.setPath(file());
        const std::vector<int> addrs{8, 9};
        cache.add("id\"1", "4\\2", name, true, &addrs);
        cache.save();
    }
    SlideLocalCache reread;
    reread.setPath(file());
    reread.load();
    ASSERT_EQ(reread.size(), 1u);
    EXPECT_STREQ(reread.getFileName("id\"1"), name.c_str());
    EXPECT_EQ(reread.getAddrByPos("id\"1", 1), 9);
    std::string ids;
    reread.getTeacherDocIds(ids);
    EXPECT_EQ(ids, "4\\2");
}

TEST_F(SlideLocalCacheTest, TheDestructorSavesAndLoadReplacesWhatWasInMemory) {
    {
        SlideLocalCache cache;
        cache.setPath(file());
        // There is no save() here: the file can only come from the destructor at the end of this
        // block.
        cache.add("kept", "1", "k", true, nullptr);
    }
    SlideLocalCache cache;
    // Added before the load, so its absence afterwards shows that load() replaces the records
    // instead of merging them.
    cache.add("dropped", "", "d", true, nullptr);
    cache.setPath(file());
    cache.load();
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_STREQ(cache.getFileName("kept"), "k");
    EXPECT_STREQ(cache.getFileName("dropped"), "");
}

// Text that is no complete JSON list gives no records. Inside a list, items that are not objects
// are skipped, while an object whose flag or address list has an odd value still counts, hence 1
// for the fifth row.
TEST_F(SlideLocalCacheTest, UnreadableFilesGiveAnEmptyCacheAndDuplicatesKeepTheFirst) {
    struct Case {
        const char* content;
        size_t records;
    };
    const Case cases[] = {
        {"", 0},
        {"[{\"slideId\":\"a\",\"slideFileName\":\"x\"", 0},  // cut short
        {"{\"slideId\":\"a\"}", 0},                           // an object, not a list
        {"42", 0},
        {"[1,\"text\",null,{\"slideId\":\"a\",\"visible\":2,\"slideAddrs\":{\"x\":1}}]", 1},
        {"[{\"slideId\":\"d\",\"slideFileName\":\"first\",\"visible\":1,\"slideAddrs\":[1]},"
         "{\"slideId\":\"d\",\"slideFileName\":\"second\",\"visible\":0,\"slideAddrs\":[2]}]",
         1},
    };
    for (const Case& c : cases) {
        // Written anew each round, which also overwrites anything the previous round's cache saved
        // when it was destroyed.
        testsupport::writeFile(file(), c.content);
        SlideLocalCache cache;
        // With a record already in memory, a size of 0 proves that load() emptied the cache.
        cache.add("stale", "", "", true, nullptr);
        cache.setPath(file());
        cache.load();
        EXPECT_EQ(cache.size(), c.records) << c.content;
    }
    // The last case: the first record of the duplicated id stays.
    SlideLocalCache cache;
    cache.setPath(file());
    cache.load();
    EXPECT_STREQ(cache.getFileName("d"), "first");
    EXPECT_TRUE(cache.isVisible("d"));
    EXPECT_EQ(cache.getAddrByPos("d", 0), 1);

    SlideLocalCache missing;
    missing.setPath(file("absent"));
    missing.load();
    EXPECT_EQ(missing.size(), 0u);
}

// Ids are joined in record order, and the comma depends on being past the first record, not on
// having written an id. With a empty and b \"9\" the result is \",9\"; with c \"3\", a \"1\" and b
// empty, the order a, b, c gives \"1,3\".
TEST_F(SlideLocalCacheTest, TeacherDocIdsJoinTheNonEmptyOnesAfterTheFirst) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> records;  // id, teacher doc id
        std::string expected;
    };
    const Case cases[] = {
        {{{"a", ""}, {"b", "9"}}, ",9"},
        {{{"a", "5"}, {"b", ""}}, "5"},
        {{{"c", "3"}, {"a", "1"}, {"b", ""}}, "1,3"},
        {{}, "untouched"},
    };
    for (const Case& c : cases) {
        SlideLocalCache cache;
        for (const auto& record : c.records) cache.add(record.first, record.second, "", true, nullptr);
        // The preset text shows that an empty cache leaves the caller's string as it was, while
        // otherwise it is replaced.
        std::string out = "untouched";
        cache.getTeacherDocIds(out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(SlideLocalCacheTest, LessonFilesAreSingleNamesInTheFolder) {
    SlideLocalCache cache;
    const std::string folder = folder_.path() + "/";
    // The folder has to end in a slash, because the uid and \".slide\" are appended directly.
    EXPECT_TRUE(cache.setLessonFile(folder, "lesson-1"));
    EXPECT_EQ(cache.path(), file());
    // A refused uid also clears the path: the first round starts with lesson-1's path still set
    // and must end with none, so a later save cannot land in the previous lesson's file.
    for (const char* uid : {"", ".", "..", "../escape", "a/b", "a\\b"}) {
        EXPECT_FALSE(cache.setLessonFile(folder, uid)) << uid;
        EXPECT_EQ(cache.path(), "") << uid;
    }
    // Without a file the cache still works in memory and writes nothing.
    cache.add("x", "", "", true, nullptr);
    cache.save();
    EXPECT_EQ(cache.size(), 1u);
    // These are the names that the empty uid and \"../escape\" would have produced.
    EXPECT_FALSE(testsupport::exists(folder_.path() + "/.slide"));
    EXPECT_FALSE(testsupport::exists(folder_.path() + "/../escape.slide"));
}

}  // namespace
