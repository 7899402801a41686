// The chat view's scripts carry peer text as text: escaped for HTML inside
// JSON string literals, whatever the text holds.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <vector>

#include "chat_view.h"

namespace {

// The string literals the script joins into the page's HTML ('+"..."+').
std::vector<std::string> Literals(const std::string& script) {
  std::vector<std::string> out;
  size_t at = 0;
  // A match starts at the apostrophe, so at + 2 is the literal's opening quote.
  while ((at = script.find("'+\"", at)) != std::string::npos) {
    // The first quote, plus and apostrophe in a row count as the end. Escaped text holds neither a
    // raw quote nor a raw apostrophe, so it can't end the literal early.
    const size_t end = script.find("\"+'", at + 2);
    if (end == std::string::npos) break;
    // Both quotes stay in the cut, which makes it a complete JSON string: for '+"ab"+' the parser
    // gets "ab" with its quotes and returns ab.
    const std::string literal = script.substr(at + 2, end + 1 - (at + 2));
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(literal.data(), literal.data() + literal.size(), &value, &errors)) << literal;
    out.push_back(value.asString());
    at = end + 1;
  }
  return out;
}

// Each text is checked twice: the raw script must lack sequences that could break it, and the
// decoded literals must equal the expected HTML. The trailing backslash case would escape its
// closing quote if it weren't doubled, and \r\n must give one <br>, not two.
TEST(ChatViewTest, PeerTextReachesThePageAsText) {
  struct Case {
    std::string text;
    std::string html;
  } cases[] = {
      {"it's", "it&#39;s"},
      {"C:\\temp\\", "C:\\temp\\"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"say \"hi\" & go", "say &quot;hi&quot; &amp; go"},
      {"line one\nline two\r\nthree", "line one<br>line two<br>three"},
      {"</script><script>x()</script>", "&lt;/script&gt;&lt;script&gt;x()&lt;/script&gt;"},
      {"中文 \xE2\x80\xA8 end", "中文 \xE2\x80\xA8 end"},
  };
  for (const auto& c : cases) {
    const std::string script = chatview::LeftLineScript("http://a/x.png", "Ann_学生", c.text, 3);
    EXPECT_EQ(script.find('\n'), std::string::npos) << c.text;
    EXPECT_EQ(script.find("</script"), std::string::npos) << c.text;
    // U+2028 ends a line in older JavaScript, even inside a string literal. It has to travel as an
    // escape, which decoding turns back into the character expected in values[2].
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos) << c.text;
    const auto values = Literals(script);
    // Fatal, because the lines below index three values.
    ASSERT_EQ(values.size(), 3u) << script;
    EXPECT_EQ(values[0], "http://a/x.png");
    EXPECT_EQ(values[1], "Ann_学生");
    EXPECT_EQ(values[2], c.html) << c.text;
    // The last argument, 3 here, picks the img and span elements that get the left-hand classes.
    EXPECT_NE(script.find("img[3].className += 'imgleft';span[3].className += 'spanleft';"), std::string::npos);
  }
  // A name and an avatar address from the other side are escaped too.
  const auto values = Literals(chatview::LeftLineScript("x\" onerror=\"y()", "<b>Bob</b>", "hi", 0));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "x&quot; onerror=&quot;y()");
  EXPECT_EQ(values[1], "&lt;b&gt;Bob&lt;/b&gt;");
}

TEST(ChatViewTest, OwnAndSystemLines) {
  const std::string right = chatview::RightLineScript("me.png", "a'b", 0);
  // Own lines carry two literals, picture and text, with no name.
  EXPECT_EQ(Literals(right), (std::vector<std::string>{"me.png", "a&#39;b"}));
  EXPECT_NE(right.find("img[0].className += 'imgright';span[0].className += 'spanright';"), std::string::npos);
  EXPECT_EQ(Literals(chatview::SystemLineScript("12:00:01", "Ann_学生已经上线")),
            (std::vector<std::string>{"12:00:01", "Ann_学生已经上线"}));
  // An empty time adds no literal at all, so only the text is left.
  EXPECT_EQ(Literals(chatview::SystemLineScript("", "<i>help</i>")), (std::vector<std::string>{"&lt;i&gt;help&lt;/i&gt;"}));
  // Compared whole, since its empty string isn't joined with plus signs and Literals would find
  // nothing.
  EXPECT_EQ(chatview::ClearScript(), "var a =document.getElementById('test');a.innerHTML = \"\";");
}

}  // namespace
