#include "report_codec.h"

#include <exception>
#include <memory>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace io::orvex::ossar {

std::string encode_report_item(const ReportItem& item) {
    using apache::thrift::protocol::TCompactProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    // One writer per thread, reused: its buffer keeps its capacity between
    // records. A write that threw may leave the protocol mid-struct: it is
    // made anew.
    thread_local std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
    thread_local std::unique_ptr<TCompactProtocol> protocol = std::make_unique<TCompactProtocol>(buffer);
    buffer->resetBuffer();
    try {
        item.write(protocol.get());
        uint8_t* data = nullptr;
        uint32_t size = 0;
        buffer->getBuffer(&data, &size);
        return std::string(reinterpret_cast<const char*>(data), size);
    } catch (const std::exception&) {
        buffer->resetBuffer();
        protocol = std::make_unique<TCompactProtocol>(buffer);
        return std::string();
    }
}

}  // namespace io::orvex::ossar
