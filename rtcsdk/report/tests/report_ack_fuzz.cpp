// Datagrams arriving on the report socket, read as acknowledgements.
#include <cstddef>
#include <cstdint>

#include "packet.h"
#include "report_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvex::commons::unpacker reader(data, size);
    reader.set_position(2);
    uint32_t id = 0;
    orvex::rtc::ReportPacket::readAckId(reader, id);
    return 0;
}
