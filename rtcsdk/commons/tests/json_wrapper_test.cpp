/*
 * Pins down the rules of the JSON wrapper over cJSON: typed reads with defaults, changes in place,
 * merging in both directions, and files. A wrapper either owns its tree or is a view into a tree
 * owned by another wrapper, and much of what is checked follows from that difference. Owned trees
 * can be handed over, while views have to be copied or the same nodes would be freed twice.
 * Results are mostly compared as printed text, which also fixes the order and the spelling of
 * member names.
 */
#include "json_wrapper.h"

#include <gtest/gtest.h>

#include "test_support.h"

using orvex::commons::cjson::JsonWrapper;
using namespace orvex::commons::cjson;

TEST(CommonsJsonWrapperTest, LookupIgnoresCaseAndTypedReadsFollowTheirRules) {
    JsonWrapper w(R"({"a":1,"s":"text","t":true,"f":false,"d":2.75,"n":null,"neg":-1,"o":{"x":1},"arr":[1,"two",[3],true]})");
    ASSERT_TRUE(w.isValid());
    EXPECT_EQ(w.getIntValue("A", 9), 1);
    EXPECT_EQ(w.getIntValue("s", 9), 0);           // integer form of a string
    EXPECT_EQ(w.getIntValue("t", 9), 1);
    EXPECT_EQ(w.getIntValue("missing", 9), 9);
    EXPECT_EQ(w.getIntValue("", 9), 9);
    EXPECT_EQ(w.getIntValue(nullptr, 9), 9);
    EXPECT_EQ(w.getUIntValue("s", 7u), 7u);        // not a number: the default
    // The signed value wraps into the unsigned range: -1 becomes 4294967295.
    EXPECT_EQ(w.getUIntValue("neg", 7u), 0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(w.getDoubleValue("d", 0), 2.75);
    EXPECT_STREQ(w.getStringValue("S", "def"), "text");
    // A member of another type counts as missing for text reads, so the default is returned.
    EXPECT_STREQ(w.getStringValue("a", "def"), "def");
    EXPECT_TRUE(w.getBooleanValue("t", false));
    EXPECT_FALSE(w.getBooleanValue("f", true));
    EXPECT_TRUE(w.getBooleanValue("a", true));     // a number is no boolean

    bool b = true;
    EXPECT_TRUE(w.getBoolean("a", b));             // exists, but the value is kept
    EXPECT_TRUE(b);
    EXPECT_TRUE(w.getBoolean("f", b));
    EXPECT_FALSE(b);
    std::string s;
    EXPECT_FALSE(w.getString("a", s));
    EXPECT_TRUE(w.getString("s", s));
    EXPECT_EQ(s, "text");
    uint32_t u = 0;
    // The fraction is cut off rather than rounded, so 2.75 gives 2.
    EXPECT_TRUE(w.getUInt("d", u));
    EXPECT_EQ(u, 2u);

    EXPECT_TRUE(w.hasNull("n"));
    EXPECT_TRUE(w.hasBooleanValue("F"));
    EXPECT_TRUE(w.hasObject("o"));
    EXPECT_FALSE(w.hasArray("o"));
    EXPECT_TRUE(w.getObject("O").isObject());
    // The member exists but is an array, and a typed lookup answers a wrong type with an invalid
    // wrapper.
    EXPECT_FALSE(w.getObject("arr").isValid());
    // The returned wrapper is a view; w keeps the tree and has to outlive it.
    EXPECT_FALSE(w.getObject("o").isOwned());

    JsonWrapper arr = w.getArray("arr");
    EXPECT_EQ(arr.getArraySize(), 4);
    EXPECT_EQ(arr.getIntAt(0, 5), 1);
    EXPECT_EQ(arr.getStringAt(1, "d"), std::string("two"));
    EXPECT_EQ(arr.getStringAt(0, "d"), nullptr);   // not a string: no text
    // The default is for an index past the end. An element that is present but no string gives
    // null, as the line before shows, so callers must be ready for null even when they pass a
    // default.
    EXPECT_STREQ(arr.getStringAt(9, "d"), "d");
    EXPECT_TRUE(arr.getArrayAt(2).isArray());
    EXPECT_FALSE(arr.getArrayAt(1).isValid());
    EXPECT_FALSE(arr.getArrayAt(99).isValid());
    EXPECT_FALSE(arr.getArrayAt(-1).isValid());
    EXPECT_TRUE(arr.getBooleanAt(3, false));
    EXPECT_TRUE(arr.isBooleanAt(3));
    EXPECT_FALSE(arr.isNullAt(3));
}

TEST(CommonsJsonWrapperTest, WalkingMembersInOrder) {
    JsonWrapper w(R"({"x":1,"y":2,"z":3})");
    std::string names;
    // The walk ends when next() on the last member returns an invalid wrapper.
    for (JsonWrapper c = w.child(); c.isValid(); c = c.next()) names += c.name();
    EXPECT_EQ(names, "xyz");
    // cJSON can link the first item's prev pointer to the last item, so the wrapper has to stop
    // there itself or a backward walk would go round in a circle.
    EXPECT_FALSE(w.child().prev().isValid());
    EXPECT_STREQ(w.child().next().prev().name(), "x");
    // A root value has no member name, which reads as null and not as empty text.
    EXPECT_EQ(w.name(), nullptr);
    EXPECT_EQ(JsonWrapper().getArraySize(), 0);
}

TEST(CommonsJsonWrapperTest, SettingOwnValue) {
    JsonWrapper empty;
    // With no node to change, the value is stored so that it prints as 1. The boolean below keeps
    // its type and prints false.
    empty.setBoolean(true);
    EXPECT_EQ(empty.toString(false), "1");

    JsonWrapper t("true");
    t.setBoolean(false);
    EXPECT_EQ(to_string(t), "false");

    JsonWrapper n("5");
    n.setInt(7);
    EXPECT_EQ(n.asInt(0), 7);
    n.setDouble(1.5);
    EXPECT_DOUBLE_EQ(n.asDouble(0), 1.5);
    // 4000000000 is above the largest 32-bit signed value, 2147483647, so a detour through int
    // would show.
    n.setUInt(4000000000u);
    EXPECT_EQ(n.asUInt(0), 4000000000u);
    n.setString("s");
    EXPECT_STREQ(n.asString(nullptr), "s");
    // Reading the wrapper's own string as an integer gives the default, unlike getIntValue on a
    // string member, which gives 0.
    EXPECT_EQ(n.asInt(3), 3);
    n.setArray();
    EXPECT_TRUE(n.pushBackInt(1));
    EXPECT_TRUE(n.pushBackBoolean(false));
    EXPECT_TRUE(n.pushBackString("x"));
    // Null text is refused and adds nothing, so the array printed below has three elements.
    EXPECT_FALSE(n.pushBackString(nullptr));
    EXPECT_EQ(to_string(n), R"([1,false,"x"])");
    EXPECT_FALSE(JsonWrapper().pushBackItem(cJSON_CreateNull()));  // freed, not leaked
}

TEST(CommonsJsonWrapperTest, SettingMembers) {
    JsonWrapper w(R"({"num":1,"str":"a","flag":true})");
    // The lookup ignores case and changes the value in place, so the member keeps its spelling num
    // and its position.
    w.setIntValue("NUM", 5);
    EXPECT_EQ(to_string(w), R"({"num":5,"str":"a","flag":true})");
    w.setIntValue("str", 2);               // another type: replaced by a number
    w.setBooleanValue("flag", true);       // same boolean: kept
    w.setBooleanValue("new", false);
    w.setDoubleValue("d", 0.5);
    w.setUIntValue("u", 7u);
    w.setStringValue("s", "v");
    EXPECT_EQ(to_string(w), R"({"num":5,"str":2,"flag":true,"new":false,"d":0.5,"u":7,"s":"v"})");
    w.setStringValue("S", nullptr);        // a null text removes the member
    w.setStringValue("absent", nullptr);
    EXPECT_FALSE(w.hasMember("s"));
    // D finds the member d. The second call finds nothing left to remove and says so.
    EXPECT_TRUE(w.removeMember("D"));
    EXPECT_FALSE(w.removeMember("d"));

    JsonWrapper other(R"({"k":[1]})");
    w.setMember("m", other);
    w.setItem("m", other.getItem("k"));    // replaces with a copy; the caller keeps its item
    EXPECT_TRUE(w.addMember("added", cJSON_CreateString("x")));
    EXPECT_EQ(to_string(other), R"({"k":[1]})");
    // Member m first held a copy of the whole object and now holds the array, so element 0 is
    // readable.
    EXPECT_EQ(w.getArray("m").getIntAt(0, 0), 1);

    JsonWrapper empty;
    empty.setIntValue("a", 1);             // an empty wrapper stays empty
    EXPECT_FALSE(empty.isValid());
    EXPECT_FALSE(empty.addMember("a", cJSON_CreateTrue()));

    // Writing through a view changes the tree it looks into.
    JsonWrapper doc(R"({"inner":{"a":1}})");
    doc.getObject("inner").setIntValue("b", 2);
    EXPECT_EQ(to_string(doc), R"({"inner":{"a":1,"b":2}})");
}

TEST(CommonsJsonWrapperTest, MergeRules) {
    JsonWrapper target(R"({"a":{"x":1,"y":2},"b":[1]})");
    JsonWrapper source(R"({"A":{"y":3},"b":[2],"c":true})");
    // A and a are one member, so their objects merge and y becomes 3 while x stays. Arrays are
    // joined, [1] and [2] giving [1,2], and c is new and added at the end.
    target.merge(source);
    EXPECT_EQ(to_string(target), R"({"a":{"x":1,"y":3},"b":[1,2],"c":true})");
    // Merging moves nodes out of the source instead of copying them, which leaves its containers
    // empty. Callers who still need the source must copy it first.
    EXPECT_EQ(to_string(source), R"({"A":{},"b":[]})");

    JsonWrapper empty_array(R"({"b":[]})");
    JsonWrapper with_two(R"({"b":[2]})");
    // An empty target array is a separate case for the joining, as there is no last element to
    // append to.
    empty_array.merge(with_two);
    EXPECT_EQ(to_string(empty_array), R"({"b":[2]})");

    JsonWrapper scalar(R"({"v":1})");
    scalar.mergeFrom(R"({"V":"s"})");
    EXPECT_EQ(to_string(scalar), R"({"V":"s"})");   // replaced, named as the source writes it
    // Text that does not parse leaves the target as it was.
    scalar.mergeFrom("not json");
    EXPECT_EQ(to_string(scalar), R"({"V":"s"})");

    JsonWrapper different("[1]");
    different.mergeFrom(R"({"a":1})");             // types differ: nothing happens
    EXPECT_EQ(to_string(different), "[1]");

    JsonWrapper self(R"({"a":{"b":1}})");
    // Moving nodes from a tree into itself could lose them or tie a loop, so the document must
    // come out unchanged.
    self.merge(self);
    JsonWrapper part = self.getObject("a");
    self.merge(part);                              // a part of itself: refused
    EXPECT_EQ(to_string(self), R"({"a":{"b":1}})");
}

TEST(CommonsJsonWrapperTest, MergeDefaultsGivesThisSidePrecedence) {
    JsonWrapper mine(R"({"a":1,"o":{"x":1}})");
    JsonWrapper defaults(R"({"a":0,"b":2,"o":{"x":0,"y":0}})");
    // This side's values go over the defaults' tree, and that tree is then taken over: a turns
    // from 0 to 1 and o.x from 0 to 1, while b and o.y remain. The printed order a, b, o is that
    // of the defaults.
    mine.mergeDefaults(defaults);
    EXPECT_EQ(to_string(mine), R"({"a":1,"b":2,"o":{"x":1,"y":0}})");
    EXPECT_TRUE(mine.isOwned());
    EXPECT_FALSE(defaults.isOwned());              // left as a view of the same tree
    // Both wrappers point at one tree that mine frees, so defaults must not be used after mine is
    // gone or has dropped the tree.
    EXPECT_EQ(defaults.node(), mine.node());

    JsonWrapper from_text(R"({"a":1})");
    from_text.mergeDefaultsFrom(R"({"a":0,"z":true})");
    EXPECT_EQ(to_string(from_text), R"({"a":1,"z":true})");
    // Reading after the call checks that the tree parsed from the text is still alive.
    EXPECT_EQ(from_text.getIntValue("a", -1), 1);
    EXPECT_TRUE(from_text.getBooleanValue("z", false));

    JsonWrapper empty;
    // An empty wrapper has nothing to put on top and ends up with the defaults as they are.
    empty.mergeDefaultsFrom(R"({"q":1})");
    EXPECT_EQ(empty.getIntValue("q", 0), 1);
}

TEST(CommonsJsonWrapperTest, OwnershipTransfersAreClean) {
    JsonWrapper owner(R"({"o":{"k":1}})");
    // Taking over a view's tree would free it twice; the wrapper copies instead.
    JsonWrapper view = owner.getObject("o");
    JsonWrapper empty;
    empty.merge(view);
    EXPECT_TRUE(empty.isOwned());
    EXPECT_NE(empty.node(), view.node());
    JsonWrapper empty2;
    empty2.mergeDefaults(view);
    EXPECT_NE(empty2.node(), view.node());
    JsonWrapper defaults_taker(R"({"k":2,"extra":1})");
    // Here k is 2 on this side and 1 in the view, and 2 wins. The merge must work on a copy of the
    // view's tree, as the unchanged owner shows two lines down.
    defaults_taker.mergeDefaults(view);
    EXPECT_EQ(to_string(defaults_taker), R"({"k":2,"extra":1})");
    EXPECT_EQ(to_string(owner), R"({"o":{"k":1}})");

    JsonWrapper taker;
    JsonWrapper giver(R"({"g":1})");
    // The giver owns its tree, so the same node passes to the empty taker without a copy, and the
    // giver stays behind as a view.
    taker.merge(giver);
    EXPECT_EQ(taker.node(), giver.node());
    EXPECT_FALSE(giver.isOwned());

    JsonWrapper copy = owner;
    EXPECT_NE(copy.node(), owner.node());
    // Assigning from a view also makes a deep copy, so copy does not depend on owner.
    copy = view;
    EXPECT_EQ(to_string(copy), R"({"k":1})");
    JsonWrapper moved = std::move(copy);
    EXPECT_FALSE(copy.isValid());
    EXPECT_TRUE(moved.isValid());

    // ownedNode gives up the tree, and whoever holds the raw pointer must free it or hand it on.
    // setNode below takes it back into a wrapper.
    cJSON* raw = moved.ownedNode();
    EXPECT_FALSE(moved.isValid());
    EXPECT_EQ(view.ownedNode(), nullptr);           // a view hands out nothing
    EXPECT_TRUE(view.isValid());
    moved.setNode(raw);
    // An owned tree moves to the heap wrapper with its node unchanged. For a view, further down,
    // the node is copied, because its owner will free the original.
    std::unique_ptr<JsonWrapper> heap = moved.detachToHeap();
    EXPECT_EQ(heap->node(), raw);
    EXPECT_FALSE(moved.isValid());
    std::unique_ptr<JsonWrapper> heap_copy = view.detachToHeap();
    EXPECT_NE(heap_copy->node(), view.node());
    // clone returns a separate tree that belongs to the caller, hence the explicit delete.
    cJSON* cloned = view.clone();
    cJSON_Delete(cloned);
    EXPECT_EQ(JsonWrapper().clone(), nullptr);

    JsonWrapper reparse(R"([1])");
    // A failed parse drops the old document, in contrast to mergeFrom, which keeps it.
    reparse.parse("");
    EXPECT_FALSE(reparse.isValid());
    reparse.parse("{bad");
    EXPECT_FALSE(reparse.isValid());
}

TEST(CommonsJsonWrapperTest, Files) {
    testsupport::TempDir tmp;
    JsonWrapper w;
    EXPECT_FALSE(w.loadFromFile(tmp.file("missing.json")));
    testsupport::writeFile(tmp.file("empty.json"), "");
    EXPECT_FALSE(w.loadFromFile(tmp.file("empty.json")));
    // The explicit length of 3 keeps the leading NUL in the file. Loading fails although {}
    // follows it.
    testsupport::writeFile(tmp.file("nul.json"), std::string("\0{}", 3));
    EXPECT_FALSE(w.loadFromFile(tmp.file("nul.json")));

    // A document past 65535 bytes is read whole, not cut.
    std::string big = R"({"pad":")" + std::string(70000, 'p') + R"(","last":7})";
    testsupport::writeFile(tmp.file("big.json"), big);
    ASSERT_TRUE(w.loadFromFile(tmp.file("big.json")));
    // The member last stands behind 70000 characters of padding, so it can be found when the whole
    // file was read.
    EXPECT_EQ(w.getIntValue("last", 0), 7);

    JsonWrapper doc(R"({"a":[1,2]})");
    ASSERT_TRUE(doc.saveToFile(tmp.file("out.json")));
    const std::string saved = testsupport::readFile(tmp.file("out.json"));
    EXPECT_EQ(saved, doc.toString(true));
    // A line break in the file shows that the formatted print was saved, not the compact one.
    EXPECT_NE(saved.find('\n'), std::string::npos);
    EXPECT_FALSE(doc.saveToFile(""));
    EXPECT_FALSE(JsonWrapper().saveToFile(tmp.file("none.json")));
    // Missing parent folders are not created; saving reports failure.
    EXPECT_FALSE(doc.saveToFile(tmp.file("no/such/folder.json")));
}

TEST(CommonsJsonWrapperTest, FreeFunctions) {
    JsonWrapper w(R"({"t":true,"s":"x","n":1})");
    bool b = false;
    std::string s;
    EXPECT_TRUE(item_to_bool(w.getItem("t"), b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(item_to_bool(w.getItem("n"), b));
    EXPECT_TRUE(item_to_string(w.getItem("s"), s));
    EXPECT_EQ(s, "x");
    EXPECT_FALSE(item_to_string(w.getItem("n"), s));
    EXPECT_FALSE(item_to_string(nullptr, s));
    // A matching type returns the very node that getItem finds, not a copy; another type gives
    // null.
    EXPECT_EQ(w.getTypedItem("n", kTypeNumber), w.getItem("n"));
    EXPECT_EQ(w.getTypedItem("n", kTypeString), nullptr);
}
