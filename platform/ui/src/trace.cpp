/*
 * Formats printf-style trace messages, narrow or UTF-16, and delivers each as one narrow line to a
 * replaceable sink, or to stderr while the sink is empty. Both entry points build the whole text
 * first and then pass it to Emit, which strips trailing line ends. One mutex covers both delivery
 * and replacement of the sink. The wide path turns its format into UTF-8, then formats one
 * conversion after another and appends the pieces.
 */
#include "soui/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "utf.h"

namespace SOUI {
namespace {

std::mutex gTraceMu;
// Allocated on first use and never deleted, so code that traces during static destruction still
// finds the sink object.
TraceSink& Sink() {
  static auto* sink = new TraceSink;
  return *sink;
}

void Emit(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Held while the sink runs, so lines from several threads arrive one at a time. A sink must not
  // trace or call SetTraceSink itself: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(gTraceMu);
  if (Sink()) {
    Sink()(line);
  } else {
    fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string VFormat(const char* format, va_list args) {
  // The measuring pass consumes its va_list, so it gets a copy and args stays fresh for the second
  // pass.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return format;
  // One byte more than n for the terminator vsnprintf writes: "abc" needs 4 bytes and is cut back
  // to 3.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format1(const char* spec, ...) {
  va_list args;
  va_start(args, spec);
  std::string s = VFormat(spec, args);
  va_end(args);
  return s;
}

}  // namespace

void STraceA(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string line = VFormat(format, args);
  va_end(args);
  Emit(std::move(line));
}

// Walks the UTF-16 format one conversion at a time; each conversion is
// formatted by the C library with its own narrow spec.
void STraceW(const char16_t* format, ...) {
  if (format == nullptr) return;
  const std::string f = suite_text::utf16ToUtf8(format);
  va_list args;
  va_start(args, format);
  std::string line;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      line += f[i];
      continue;
    }
    size_t j = i + 1;
    while (j < f.size() && std::string("-+ #0123456789.").find(f[j]) != std::string::npos) ++j;
    std::string length;
    while (j < f.size() && (f[j] == 'l' || f[j] == 'h' || f[j] == 'z')) length += f[j++];
    if (j >= f.size()) break;
    const char conv = f[j];
    // For "%-5ls" this yields "-5": the length letters are left out because the text is handed on
    // as narrow UTF-8.
    const std::string flags = f.substr(i + 1, j - i - 1 - length.size());
    switch (conv) {
      case '%': line += '%'; break;
      case 's': case 'S':
        if (length == "h" || conv == 'S') {
          const char* s = va_arg(args, const char*);
          line += Format1(("%" + flags + "s").c_str(), s ? s : "(null)");
        } else {
          const char16_t* s = va_arg(args, const char16_t*);
          line += Format1(("%" + flags + "s").c_str(), s ? suite_text::utf16ToUtf8(s).c_str() : "(null)");
        }
        break;
      case 'c': line += suite_text::utf16ToUtf8(std::u16string(1, static_cast<char16_t>(va_arg(args, int)))); break;
      case 'd': case 'i':
        if (length == "ll") line += Format1(("%" + flags + "lld").c_str(), va_arg(args, long long));
        else if (length == "l" || length == "z") line += Format1(("%" + flags + "ld").c_str(), va_arg(args, long));
        else line += Format1(("%" + flags + "d").c_str(), va_arg(args, int));
        break;
      case 'u': case 'x': case 'X': case 'o':
        if (length == "ll") line += Format1(("%" + flags + "ll" + conv).c_str(), va_arg(args, unsigned long long));
        else if (length == "l" || length == "z") line += Format1(("%" + flags + "l" + conv).c_str(), va_arg(args, unsigned long));
        else line += Format1(("%" + flags + conv).c_str(), va_arg(args, unsigned));
        break;
      case 'f': case 'g': case 'e': line += Format1(("%" + flags + conv).c_str(), va_arg(args, double)); break;
      case 'p': line += Format1("%p", va_arg(args, void*)); break;
      default: line += f.substr(i, j - i + 1); break;
    }
    i = j;
  }
  va_end(args);
  Emit(std::move(line));
}

// Returns the previous sink so the caller can put it back; an empty one restores stderr output.
TraceSink SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(gTraceMu);
  TraceSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

}  // namespace SOUI
