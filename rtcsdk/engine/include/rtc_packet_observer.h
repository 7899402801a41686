#pragma once
// The application's packet observer: sees each encoded audio and video
// packet of a call just before it is sent and just after it is received, and
// may rewrite or drop it. Registered with the engine; the engine never owns it.
//
// Called on the media engine's audio and video threads.
#include <cstdint>

namespace orvex::rtc {

class IPacketObserver {
public:
    // On entry the packet's payload. The observer may point `buffer` at other
    // bytes and change `size`; those bytes must stay valid until it returns.
    struct Packet {
        const unsigned char* buffer;
        uint32_t size;
    };

    // true lets the packet go on, false drops it.
    virtual bool onSendAudioPacket(Packet& packet) = 0;
    virtual bool onSendVideoPacket(Packet& packet) = 0;
    virtual bool onReceiveAudioPacket(Packet& packet) = 0;
    virtual bool onReceiveVideoPacket(Packet& packet) = 0;

protected:
    ~IPacketObserver() = default;
};

}  // namespace orvex::rtc
