#include "report_codec.h"

#include <exception>
#include <memory>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace io::orvex::ossar {

std::string encode_report_item(const ReportItem& item) {
    try {
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        apache::thrift::protocol::TCompactProtocol protocol(buffer);
        item.write(&protocol);
        return buffer->getBufferAsString();
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace io::orvex::ossar
