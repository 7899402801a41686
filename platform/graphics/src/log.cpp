#include "gfx/log.h"

#include <cstdio>
#include <mutex>

#include "internal.h"

namespace gfx {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

namespace internal {

void Log(const std::string& line) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  // Called outside the lock, so a sink may log or replace itself.
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "gfx: %s\n", line.c_str());
  }
}

}  // namespace internal
}  // namespace gfx
