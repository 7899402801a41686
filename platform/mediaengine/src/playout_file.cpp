#include <cstdio>

#include "playout.h"

namespace orvex::engine {
namespace {

class FilePlayout final : public PlayoutSink {
public:
    explicit FilePlayout(std::FILE* file) : file_(file) {}
    ~FilePlayout() override { std::fclose(file_); }
    void write(const int16_t* samples, int count) override {
        // Little-endian host: the samples are the file's bytes. Flushed each
        // period so a reader sees whole periods while the engine runs.
        std::fwrite(samples, sizeof(int16_t), static_cast<size_t>(count), file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_;
};

class NullPlayout final : public PlayoutSink {
public:
    void write(const int16_t*, int) override {}
};

}  // namespace

std::unique_ptr<PlayoutSink> openFilePlayout(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) return nullptr;
    return std::make_unique<FilePlayout>(file);
}

std::unique_ptr<PlayoutSink> openNullPlayout() { return std::make_unique<NullPlayout>(); }

}  // namespace orvex::engine
