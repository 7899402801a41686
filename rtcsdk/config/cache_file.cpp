#include "cache_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace orvex::rtc::cache {
namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::protocol::TVirtualProtocol;
using apache::thrift::transport::TMemoryBuffer;

// The compact reader, with container counts checked against the bytes left:
// a list element takes at least one byte and a map entry two. Thrift itself
// lets a list of structs claim any count (the generated readers size the list
// to it before reading an element), and its own map check overflows an int.
class CheckedCompactProtocol : public TVirtualProtocol<CheckedCompactProtocol, TCompactProtocol> {
public:
    explicit CheckedCompactProtocol(std::shared_ptr<TMemoryBuffer> buffer)
        : TVirtualProtocol<CheckedCompactProtocol, TCompactProtocol>(buffer), buffer_(std::move(buffer)) {}

    uint32_t readListBegin(TType& elemType, uint32_t& size) {
        const uint32_t n = TCompactProtocol::readListBegin(elemType, size);
        if (size > buffer_->available_read()) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        return n;
    }
    uint32_t readSetBegin(TType& elemType, uint32_t& size) { return readListBegin(elemType, size); }

    uint32_t readMapBegin(TType& keyType, TType& valType, uint32_t& size) {
        int32_t count = 0;
        int8_t kvType = 0;
        uint32_t n = readVarint32(count);
        if (count != 0) n += readByte(kvType);
        if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (uint64_t(count) * 2 > buffer_->available_read()) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        keyType = getTType(static_cast<int8_t>(static_cast<uint8_t>(kvType) >> 4));
        valType = getTType(static_cast<int8_t>(kvType & 0x0F));
        size = static_cast<uint32_t>(count);
        return n;
    }

private:
    std::shared_ptr<TMemoryBuffer> buffer_;
};

template <class Document>
bool decode(const void* data, size_t size, Document& out) {
    if (!data || size == 0 || size > size_t(INT_MAX)) return false;
    try {
        // The message can be no longer than the input: Thrift bounds string
        // lengths and container counts by it.
        auto config = std::make_shared<TConfiguration>(static_cast<int>(size));
        auto buffer = std::make_shared<TMemoryBuffer>(static_cast<uint8_t*>(const_cast<void*>(data)),
                                                      static_cast<uint32_t>(size), TMemoryBuffer::OBSERVE, config);
        CheckedCompactProtocol protocol(buffer);
        Document document;
        if (document.read(&protocol) == 0) return false;
        out = std::move(document);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

template <class Document>
bool encode(const Document& document, std::string& out) {
    try {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TCompactProtocol protocol(buffer);
        document.write(&protocol);
        out = buffer->getBufferAsString();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool readAll(int fd, std::string& out) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool decodeDocument(const void* data, size_t size, CacheDocument& out) { return decode(data, size, out); }
bool decodeDocument(const void* data, size_t size, PolicyDocument& out) { return decode(data, size, out); }
bool encodeDocument(const CacheDocument& document, std::string& out) { return encode(document, out); }
bool encodeDocument(const PolicyDocument& document, std::string& out) { return encode(document, out); }

bool readCacheFile(const std::string& path, CacheDocument& out, int& error) {
    error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    std::string bytes;
    const bool read = readAll(fd, bytes);
    if (!read) error = errno;
    ::close(fd);
    if (!read) return false;
    if (!decodeDocument(bytes.data(), bytes.size(), out)) {
        error = EBADMSG;
        return false;
    }
    return true;
}

bool writeCacheFile(const std::string& path, const CacheDocument& document, int& error) {
    error = 0;
    std::string bytes;
    if (!encodeDocument(document, bytes)) {
        error = EINVAL;
        return false;
    }
    // Neither O_TRUNC nor O_APPEND: the document overwrites the file's start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool written = writeAll(fd, bytes);
    if (!written) error = errno;
    if (::close(fd) != 0 && written) {
        error = errno;
        return false;
    }
    return written;
}

}  // namespace orvex::rtc::cache
