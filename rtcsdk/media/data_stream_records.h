#pragma once
// The records of data-stream messages as the filters see them: a message
// with its stream, and a stream's synchronisation mark.
#include <cstdint>

#include "media_packets.h"

namespace orvex::rtc {

class data_stream_packet_t : public rtc_packet_t {
public:
    uint16_t streamId = 0;
};

class data_stream_sync_packet_t : public rtc_packet_t {
public:
    // seq holds the stream's sync counter.
    uint16_t streamId = 0;
    uint32_t sync = 0;  // the sender's last sequence number of the stream
};

}  // namespace orvex::rtc
