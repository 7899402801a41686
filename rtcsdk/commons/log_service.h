#pragma once
// What writes the SDK log's lines (log.h): a service the layer above
// installs (the bridge: the media engine's trace service, which owns the
// file, its size and its rotation), so this base layer depends on nothing
// above it. Until a service is installed and running, lines are formatted
// and dropped.

namespace orvex::commons {

// Any thread may call it; start and stop come from the engine's
// initialisation and release.
class log_service {
public:
    virtual bool write(int level, const char* text) = 0;
    virtual bool start(const char* path, int maxFileSize) = 0;
    virtual void stop() = 0;
    virtual void flush() = 0;
    virtual int set_file(const char* path, int maxFileSize) = 0;
    virtual void set_filter(int mask) = 0;

protected:
    ~log_service() = default;
};

// Installs the service (not owned: it must live as long as the process);
// null removes it.
void install_log_service(log_service* service);

}  // namespace orvex::commons
