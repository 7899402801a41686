/*
 * Builds the JavaScript that appends lines to the first ul of the chat page, or empties the
 * element with the id test. A value passes two layers in a fixed order: EscapeHtml turns it into
 * HTML text, then JsonString makes that a quoted script literal, which the line builders join to
 * fixed pieces of markup. Nothing is stored between calls, so the caller has to supply the index n
 * of each new message.
 */
#include "chat_view.h"

#include <cstdio>

namespace chatview {

std::string EscapeHtml(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\r':
        // CR LF counts as one break: the LF is skipped here, so "a\r\nb" gets a single break, as
        // it would with a lone CR or LF.
        if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
        out += "<br>";
        break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size(); ++i) {
    // Unsigned, because with a signed char the bytes of multi-byte UTF-8 would be negative and
    // fall into the c < 0x20 branch.
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '/' && i > 0 && utf8[i - 1] == '<') {
      out += "\\/";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 || static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older JavaScript.
      out += static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

std::string Html(const std::string& utf8) { return JsonString(EscapeHtml(utf8)); }

// getElementsByTagName returns live collections, so img and span, though fetched before the
// append, also contain the elements it adds.
const char* const kLines =
    "var content = document.getElementsByTagName('ul')[0];var img = content.getElementsByTagName('img');"
    "var span = content.getElementsByTagName('span');";
const char* const kScroll = "document.body.scrollTop=60000;";

}  // namespace

// Adds exactly one img and one span, as RightLineScript does, so n is the zero-based count of
// messages already in the list.
std::string LeftLineScript(const std::string& avatar, const std::string& name, const std::string& text, int n) {
  const std::string index = std::to_string(n);
  return std::string(kLines) + "content.innerHTML += '<div><img width=\"50px\"height=\"50px\" src=\"'+" + Html(avatar) +
         "+'\"><p>'+" + Html(name) + "+'</p><span>'+" + Html(text) + "+'</span></div>';img[" + index +
         "].className += 'imgleft';span[" + index + "].className += 'spanleft';" + kScroll;
}

std::string RightLineScript(const std::string& avatar, const std::string& text, int n) {
  const std::string index = std::to_string(n);
  return std::string(kLines) + "content.innerHTML += '<div><img width=\"50px\"height=\"50px\" src=\"'+" + Html(avatar) +
         "+'\"><span>'+" + Html(text) + "+'</span></div>';img[" + index + "].className += 'imgright';span[" + index +
         "].className += 'spanright';" + kScroll;
}

// Contains no img or span, so a system line does not advance the index n of the messages.
std::string SystemLineScript(const std::string& first, const std::string& second) {
  std::string script = "var content = document.getElementsByTagName('ul')[0];";
  if (!first.empty()) script += "content.innerHTML += '<div>'+" + Html(first) + "+'</div>';";
  return script + "content.innerHTML += '<div>'+" + Html(second) + "+'</div>';" + kScroll;
}

std::string ClearScript() { return "var a =document.getElementById('test');a.innerHTML = \"\";"; }

}  // namespace chatview
