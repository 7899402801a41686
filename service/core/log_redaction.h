#pragma once
// Secrets never reach the log: every line passes through here first.
#include <string>

namespace lmws {

// The text with the value of every secret field written as "***". A secret
// field is one of the names below, matched whole and without regard to case,
// followed by ':' or '=' as in JSON ("password":"x", also inside an escaped
// JSON text), in loose JSON (password:"x"), in a query or form
// (password=x&...) or in a log phrase (token:x). Values end at their closing
// quote, or unquoted at '&', ',', '}', ']', a quote or white space.
//   password, psw (the configuration's base64 password), token,
//   access_token, accessToken, refresh_token, refreshToken, clientSecret,
//   credential
std::string redactSecrets(const std::string& text);

}  // namespace lmws
