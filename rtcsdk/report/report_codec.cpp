#include "report_codec.h"

#include <exception>
#include <memory>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace io::orvex::ossar {

namespace {

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;

// A record's writer; its buffer keeps its capacity between records.
struct Writer {
    std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
    std::unique_ptr<TCompactProtocol> protocol = std::make_unique<TCompactProtocol>(buffer);
    ~Writer();
};

// Set once the thread's writer is gone: a record made after that (by a
// static's destructor at exit) gets a writer of its own.
thread_local bool threadWriterGone = false;
Writer::~Writer() { threadWriterGone = true; }

std::string write(const ReportItem& item, Writer& writer) {
    writer.buffer->resetBuffer();
    try {
        item.write(writer.protocol.get());
        uint8_t* data = nullptr;
        uint32_t size = 0;
        writer.buffer->getBuffer(&data, &size);
        return std::string(reinterpret_cast<const char*>(data), size);
    } catch (const std::exception&) {
        // The protocol may be left mid-struct: made anew.
        writer.buffer->resetBuffer();
        writer.protocol = std::make_unique<TCompactProtocol>(writer.buffer);
        return std::string();
    }
}

}  // namespace

std::string encode_report_item(const ReportItem& item) {
    if (threadWriterGone) {
        Writer own;
        return write(item, own);
    }
    // One writer per thread, reused.
    thread_local Writer writer;
    return write(item, writer);
}

}  // namespace io::orvex::ossar
