// The classroom's chat view: the record of one chat line and the scripts
// that append lines to the chat page. Every value reaches the page as an
// escaped HTML text inside a JSON string literal, so peer text is shown as
// typed and never runs as markup or script.
#pragma once

#include <cstdint>
#include <string>

// Posted with message 1127 to the classroom, freed by its UI thread after rendering.
struct ChatLineRecord {
  std::string nickname;  // UTF-8, as the signalling server sent them
  std::string mobile;
  std::string role;
  std::string text;
  std::int64_t timestamp = 0;  // copied from the message, not displayed
  int kind = 0;                // 0 chat message, 1 presence notice, 2 help greeting, 3 link status
  bool offline = false;        // presence: the user went offline; link status: the link is down
  // A chat message of the room's catch-up list (the whole history: it may
  // repeat lines already shown); the first of a list starts a new match.
  bool catchUp = false;
  bool catchUpFirst = false;
};

namespace chatview {

// Text as HTML: &, <, >, " and ' as entities, line breaks as <br>.
std::string EscapeHtml(const std::string& utf8);
// A JSON (and JavaScript) string literal with its quotes; "</" is written
// "<\/" so the literal cannot end a script element.
std::string JsonString(const std::string& utf8);

// A message from the other side: avatar, name and text; line index n.
std::string LeftLineScript(const std::string& avatar, const std::string& name, const std::string& text, int n);
// An own message: own avatar and text; line index n.
std::string RightLineScript(const std::string& avatar, const std::string& text, int n);
// A system line: first (may be empty) and second.
std::string SystemLineScript(const std::string& first, const std::string& second);
// Empties the chat page.
std::string ClearScript();

}  // namespace chatview
