// The one-pass "whiteboard data" reader must give exactly what the permissive
// JsonCpp reader gives: on the plain JSON it decides itself, and by handing
// everything else over.
#include <gtest/gtest.h>

#include <string>

#include "whiteboard_compare.h"

namespace {

using namespace std::string_literals;

struct Case {
    std::string text;
    bool strict;  // decided by the one-pass reader, else handed to JsonCpp
};

void expectSameReading(const Case& c) {
    const whiteboardcompare::Readings r = whiteboardcompare::readBoth(c.text);
    EXPECT_EQ(r.permissive, r.strict) << c.text;
    EXPECT_EQ(c.strict, r.strictDecided) << c.text;
}

TEST(WhiteBoardEventReader, PlainJsonReadsAsJsonCppReadsIt) {
    const Case cases[] = {
        // Pen strokes as peers send them.
        {R"(["whiteboard data",[120.5,64.25,7,"brush",[4,"#ff0000",1.5,312.25,87.5],true,"note"]])", true},
        {R"(["whiteboard data",[3,4,7]])", true},
        {R"(["whiteboard data",[3,4,7,true]])", true},
        {R"(["whiteboard data",[1,2,3,true,[1],false]])", true},   // the sixth element wins
        {R"(["whiteboard data",[1,2,3,false,5,true,7]])", true},   // a text of another kind
        {R"(["whiteboard data",[1,2,3,"",[],false,""]])", true},
        {" \t\r\n[ \"whiteboard data\" ,\n[ 1 , 2 , 3 , \"n\" , [ 1 , \"s\" ] , true , \"t\" ] ] ", true},
        // Escapes, characters beyond ASCII, an escaped NUL (a parameter ends
        // there, a text keeps it), raw control and non-UTF-8 bytes.
        {R"(["whiteboard data",[1,2,3,"a\"b\\c\/d\b\f\n\r\t",["\u00e9\u4e2d\u0000x","\uFFFF"],false,"t\u0000u"]])", true},
        {"[\"whiteboard data\",[1,2,3,\"\xE5\x9B\x9B\xE5\x88\x86\",[\"\x01\xff\xfe\"],true,\"\xE4\xB8\x89\x7f\"]]", true},
        // Numbers: kinds and limits of int, 64-bit and real; -0 and -0.0.
        {R"(["whiteboard data",[0,0,0,"n",[2147483647,-2147483648,2147483648,-2147483649,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809,3.0,-0,-0.0,1e2,1E-2,0.1,2.5e+3,123456789012345678901234567890,4.9e-324]]]])", true},
        {R"(["whiteboard data",[-0,-0.0,-7.9]])", true},
        {R"(["whiteboard data",[1e39,-1e39,16777217]])", true},        // beyond float; id through float
        {R"(["whiteboard data",[1,2,2147483647]])", true},             // becomes 2^31 as a float: no id
        {R"(["whiteboard data",[1,2,-2147483648.9]])", true},
        {R"(["whiteboard data",[1,2,1e300]])", true},
        {R"(["whiteboard data",[18446744073709551615,9223372036854775808,-9223372036854775808]])", true},
        // Other kinds anywhere: nested values are skipped whole.
        {R"(["whiteboard data",[1,2,3,{"k":[1,{"a":null}]},[[1],{"a":null,"b":[]},null,true,false,{}],[5],{"t":1},"extra",[]]])", true},
        // Roots that are not a two-element array, and action arrays that do not hold.
        {R"({"whiteboard data":[1,2,3]})", true},
        {R"("whiteboard data")", true},
        {"5", true},
        {"[]", true},
        {R"(["whiteboard data"])", true},
        {R"(["whiteboard data",[1,2,3],1])", true},
        {R"(["whiteboard data",[1,2]])", true},
        {R"(["whiteboard data",[]])", true},
        {R"(["whiteboard data",[1,"2",3]])", true},
        {R"(["whiteboard data",[null,2,3]])", true},
        {R"(["whiteboard data",{"x":1}])", true},
        {R"(["whiteboard data","text"])", true},
        {R"([1,"whiteboard data"])", true},
        // Whatever follows the root is not read.
        {R"(["whiteboard data",[1,2,3]]trailing)", true},
        {"[\"whiteboard data\",[1,2,3]]\0tail"s, true},
        {R"(["whiteboard data",[1,2,3]],{)", true},
    };
    for (const Case& c : cases) expectSameReading(c);
}

TEST(WhiteBoardEventReader, EverythingElseIsLeftToJsonCpp) {
    std::string deep = R"(["whiteboard data",[1,2,3,"n",[)";
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    deep += "]]]";
    const Case cases[] = {
        {R"([/*c*/"whiteboard data",[1,2,3]])", false},
        {"[\"whiteboard data\",[1,2,3]//c\n]", false},
        {R"(["whiteboard data",[1,2,3,]])", false},                // trailing comma
        {R"(["whiteboard data",[1,2,3,"n",[1,],true]])", false},
        {R"(["whiteboard data",[01,2,3]])", false},
        {R"(["whiteboard data",[-,2,3]])", false},
        {R"(["whiteboard data",[1.,2,3]])", false},
        {R"(["whiteboard data",[.5,2,3]])", false},
        {R"(["whiteboard data",[1e,2,3]])", false},
        {R"(["whiteboard data",[1,2,1e400]])", false},             // overflow
        {R"(["whiteboard data",[1e-400,2,3]])", false},            // underflow
        {R"(["whiteboard data",[1,2,3,"\ud83d\ude00"]])", false},  // surrogate pair
        {R"(["whiteboard data",[1,2,3,"\udc00"]])", false},        // lone low surrogate
        {R"(["whiteboard data",[1,2,3,"\uD800\u0041"]])", false},
        {R"(["whiteboard data",[1,2,3,"\x"]])", false},
        {R"(["whiteboard data",[1,2,3,"\u12"]])", false},
        {"[\"whiteboard data\",[1,2,3,\"a\0b\"]]"s, false},        // the text ends at a NUL
        {"[\"whiteboard data\",[1,2\0,3]]"s, false},
        {R"(["whiteboard data",[1,2)", false},
        {R"(["whiteboard data",[1,2,3,"open)", false},
        {R"(["whiteboard data",[1,2,3,tru]])", false},
        {R"(["whiteboard data",[1,2,3,nul,5]])", false},
        {R"(["whiteboard data",[1,2,3,{"a" 1}]])", false},
        {R"(["whiteboard data",[1,2,3,{1:2}]])", false},
        {R"(["whiteboard data",[1,2,3,{"a":1,}]])", false},
        {R"(["whiteboard data",[1 2]])", false},
        {"\xEF\xBB\xBF[\"whiteboard data\",[1,2,3]]", false},       // byte order mark
        {"", false},
        {"   ", false},
        {deep, false},
    };
    for (const Case& c : cases) expectSameReading(c);
}

}  // namespace
