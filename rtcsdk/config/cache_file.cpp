#include "cache_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <exception>
#include <memory>
#include <vector>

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

// The compact reader, with string lengths and container counts checked
// against the bytes left: a string's bytes follow its length, a list element
// takes at least one byte and a map entry two. Thrift itself allocates a
// string's claimed length before reading it, lets a list of structs claim any
// count (the generated readers size the list to it before reading an
// element), and its own list and map checks overflow an int.
// Given `unknown`, it also notes each top-level field the generated reader
// skips (its id is not in the schema, or it comes with another wire type).
class CheckedCompactProtocol : public TVirtualProtocol<CheckedCompactProtocol, TCompactProtocol> {
public:
    CheckedCompactProtocol(std::shared_ptr<TMemoryBuffer> buffer, const uint8_t* data, uint32_t size,
                           UnknownFields* unknown)
        : TVirtualProtocol<CheckedCompactProtocol, TCompactProtocol>(buffer),
          buffer_(std::move(buffer)),
          data_(data),
          size_(size),
          unknown_(unknown) {}

    uint32_t readBinary(std::string& str) {
        int32_t size = 0;
        const uint32_t n = readVarint32(size);
        if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (uint32_t(size) > buffer_->available_read()) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        str.resize(static_cast<size_t>(size));
        if (size > 0) buffer_->readAll(reinterpret_cast<uint8_t*>(&str[0]), static_cast<uint32_t>(size));
        return n + static_cast<uint32_t>(size);
    }
    uint32_t readString(std::string& str) { return readBinary(str); }

    // Read here in full: Thrift's own header reader multiplies the count by
    // the element's least size in an int before any check, which overflows.
    uint32_t readListBegin(TType& elemType, uint32_t& size) {
        int8_t sizeAndType = 0;
        uint32_t n = readByte(sizeAndType);
        int32_t count = (static_cast<uint8_t>(sizeAndType) >> 4) & 0x0F;
        if (count == 15) n += readVarint32(count);
        if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (uint32_t(count) > buffer_->available_read()) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        elemType = getTType(static_cast<int8_t>(sizeAndType & 0x0F));
        size = static_cast<uint32_t>(count);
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

    uint32_t readStructBegin(std::string& name) {
        ++depth_;
        return TCompactProtocol::readStructBegin(name);
    }
    uint32_t readStructEnd() {
        --depth_;
        return TCompactProtocol::readStructEnd();
    }

    uint32_t readFieldBegin(std::string& name, TType& fieldType, int16_t& fieldId) {
        pending_ = false;
        const uint32_t at = offset();
        // The header byte is read (and its absence thrown) by the base.
        const uint32_t n = TCompactProtocol::readFieldBegin(name, fieldType, fieldId);
        if (unknown_ != nullptr && depth_ == 1 && fieldType != apache::thrift::protocol::T_STOP) {
            pending_ = true;
            pendingId_ = fieldId;
            pendingType_ = data_[at] & 0x0F;
            valueStart_ = offset();
        }
        return n;
    }

    // The generated readers skip exactly the fields they do not take.
    uint32_t skip(TType type) {
        const bool keep = pending_;
        pending_ = false;
        const uint32_t n = TVirtualProtocol<CheckedCompactProtocol, TCompactProtocol>::skip(type);
        if (keep) {
            unknown_->push_back(UnknownField{pendingId_, pendingType_,
                                             std::string(reinterpret_cast<const char*>(data_) + valueStart_,
                                                         offset() - valueStart_)});
        }
        return n;
    }

private:
    uint32_t offset() const { return size_ - buffer_->available_read(); }

    std::shared_ptr<TMemoryBuffer> buffer_;
    const uint8_t* data_;
    uint32_t size_;
    UnknownFields* unknown_;
    int depth_ = 0;
    bool pending_ = false;
    int16_t pendingId_ = 0;
    uint8_t pendingType_ = 0;
    uint32_t valueStart_ = 0;
};

// The compact writer that puts kept unknown fields after the document's own,
// before its stop. Their headers come from the protocol's own rule (a delta
// from the previous id when it fits in the nibble, else the id in full), so
// the bytes are what the original writer produced whenever the ids ascend.
class PreservingCompactProtocol : public TVirtualProtocol<PreservingCompactProtocol, TCompactProtocol> {
public:
    PreservingCompactProtocol(std::shared_ptr<TMemoryBuffer> buffer, const UnknownFields& unknown)
        : TVirtualProtocol<PreservingCompactProtocol, TCompactProtocol>(std::move(buffer)), unknown_(unknown) {}

    uint32_t writeStructBegin(const char* name) {
        ++depth_;
        return TCompactProtocol::writeStructBegin(name);
    }
    uint32_t writeStructEnd() {
        --depth_;
        return TCompactProtocol::writeStructEnd();
    }
    uint32_t writeFieldBegin(const char* name, const TType fieldType, const int16_t fieldId) {
        if (depth_ == 1) written_.push_back(fieldId);
        return TCompactProtocol::writeFieldBegin(name, fieldType, fieldId);
    }
    uint32_t writeFieldStop() {
        uint32_t n = 0;
        if (depth_ == 1) {
            for (const UnknownField& field : unknown_) {
                if (std::find(written_.begin(), written_.end(), field.id) != written_.end()) continue;
                // A boolean's value is its type nibble; every other value has bytes.
                const bool boolean = field.type == 1 || field.type == 2;
                if (field.type == 0 || field.type > 12 || boolean != field.value.empty() ||
                    field.value.size() > UINT32_MAX) {
                    throw TProtocolException(TProtocolException::INVALID_DATA);
                }
                n += static_cast<uint32_t>(writeFieldBeginInternal(nullptr, apache::thrift::protocol::T_VOID,
                                                                   field.id, static_cast<int8_t>(field.type)));
                trans_->write(reinterpret_cast<const uint8_t*>(field.value.data()),
                              static_cast<uint32_t>(field.value.size()));
                n += static_cast<uint32_t>(field.value.size());
            }
        }
        return n + TCompactProtocol::writeFieldStop();
    }

private:
    const UnknownFields& unknown_;
    int depth_ = 0;
    std::vector<int16_t> written_;
};

template <class Document>
bool decode(const void* data, size_t size, Document& out, UnknownFields* unknown) {
    if (!data || size == 0 || size > size_t(INT_MAX)) return false;
    try {
        // The message can be no longer than the input: Thrift bounds string
        // lengths and container counts by it.
        auto config = std::make_shared<TConfiguration>(static_cast<int>(size));
        auto* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
        auto buffer = std::make_shared<TMemoryBuffer>(bytes, static_cast<uint32_t>(size), TMemoryBuffer::OBSERVE,
                                                      config);
        UnknownFields fields;
        CheckedCompactProtocol protocol(buffer, bytes, static_cast<uint32_t>(size), unknown ? &fields : nullptr);
        Document document;
        if (document.read(&protocol) == 0) return false;
        out = std::move(document);
        if (unknown) *unknown = std::move(fields);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

template <class Document>
bool encode(const Document& document, const UnknownFields& unknown, std::string& out) {
    try {
        auto buffer = std::make_shared<TMemoryBuffer>();
        PreservingCompactProtocol protocol(buffer, unknown);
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

bool decodeDocument(const void* data, size_t size, CacheDocument& out) { return decode(data, size, out, nullptr); }
bool decodeDocument(const void* data, size_t size, PolicyDocument& out) { return decode(data, size, out, nullptr); }
bool decodeDocument(const void* data, size_t size, CacheDocument& out, UnknownFields& unknown) {
    return decode(data, size, out, &unknown);
}
bool encodeDocument(const CacheDocument& document, std::string& out) { return encode(document, {}, out); }
bool encodeDocument(const PolicyDocument& document, std::string& out) { return encode(document, {}, out); }
bool encodeDocument(const CacheDocument& document, const UnknownFields& unknown, std::string& out) {
    return encode(document, unknown, out);
}

bool readCacheFile(const std::string& path, CacheDocument& out, int& error) {
    UnknownFields ignored;
    return readCacheFile(path, out, ignored, error);
}

bool readCacheFile(const std::string& path, CacheDocument& out, UnknownFields& unknown, int& error) {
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
    if (!decodeDocument(bytes.data(), bytes.size(), out, unknown)) {
        error = EBADMSG;
        return false;
    }
    return true;
}

bool writeCacheFile(const std::string& path, const CacheDocument& document, int& error) {
    return writeCacheFile(path, document, {}, error);
}

bool writeCacheFile(const std::string& path, const CacheDocument& document, const UnknownFields& unknown,
                    int& error) {
    error = 0;
    std::string bytes;
    if (!encodeDocument(document, unknown, bytes)) {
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
