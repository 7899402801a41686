#pragma once
// A packet whose body is listed once: `Self::fields(f)` calls f with its
// fields in wire order, and each is written and read by its type's codec, so
// the two directions cannot disagree.
#include "packet.h"

namespace orvex::commons {

template <class Self>
class listed_packet : public packet {
public:
    using packet::packet;
    void marshall(packer& p) override {
        packet::marshall(p);
        static_cast<Self*>(this)->fields([&p](auto&... field) { (p.push(field), ...); });
    }
    void unmarshall(unpacker& u) override {
        packet::unmarshall(u);
        static_cast<Self*>(this)->fields([&u](auto&... field) { (u.pop(field), ...); });
    }
};

}  // namespace orvex::commons
