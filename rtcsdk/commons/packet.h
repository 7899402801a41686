#pragma once
// Binary packets of every SDK protocol: u16 total length, u16 service, u16 uri,
// then the body, all little-endian. The writer refuses what a 16-bit length
// cannot describe; the reader checks every pop (a run of fixed-size fields
// at once), and once a pop runs past the end it fails for good and yields
// zeros, so a handler never sees a packet built from bytes that were not there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ip_address.h"

namespace orvex::commons {

constexpr size_t kPacketHeaderSize = 6;
constexpr size_t kMaxPacketSize = 65535;
constexpr size_t kDefaultPackerSize = 1024;
constexpr size_t kMaxFieldCount = 65535;

class packer;
class unpacker;

// Encoding of one field type; specialised for integers, strings, the
// containers and classes with marshall/unmarshall members. `min_size` is the
// fewest wire bytes one value takes, so a count can be checked before
// anything is allocated.
template <class T, class Enable = void>
struct codec;

namespace detail {
// Leaves the elements of a vector<uint8_t> as they are when it grows: a
// writer's bytes past its position are never read, so clearing them is waste.
template <class T>
struct uninitialised_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
}  // namespace detail

// A contiguous run of bytes another object owns.
struct byte_view {
    const uint8_t* data = nullptr;
    size_t size = 0;
    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + size; }
    bool empty() const { return size == 0; }
};

// Little-endian fields written or read in place, for a run of fixed-size
// fields whose room was checked once (packer::reserve, unpacker::take).
inline uint8_t* store_le16(uint8_t* p, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::memcpy(p, b, 2);
    return p + 2;
}
inline uint8_t* store_le32(uint8_t* p, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::memcpy(p, b, 4);
    return p + 4;
}
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

namespace detail {
// One integer, bool or enum field in place, as push_uint8 ... push_uint64
// and their pops write and read it.
template <class T>
inline uint8_t* store_field(uint8_t* p, T v) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "a fixed-size field");
    if constexpr (std::is_same_v<T, bool>) {
        *p = v ? 1 : 0;
        return p + 1;
    } else if constexpr (sizeof(T) == 1) {
        *p = static_cast<uint8_t>(v);
        return p + 1;
    } else if constexpr (sizeof(T) == 2) {
        return store_le16(p, static_cast<uint16_t>(v));
    } else if constexpr (sizeof(T) == 4) {
        return store_le32(p, static_cast<uint32_t>(v));
    } else {
        const uint64_t w = static_cast<uint64_t>(v);
        return store_le32(store_le32(p, uint32_t(w)), uint32_t(w >> 32));
    }
}
template <class T>
inline const uint8_t* load_field(const uint8_t* p, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        v = *p != 0;
        return p + 1;
    } else if constexpr (sizeof(T) == 1) {
        v = static_cast<T>(*p);
        return p + 1;
    } else if constexpr (sizeof(T) == 2) {
        v = static_cast<T>(load_le16(p));
        return p + 2;
    } else if constexpr (sizeof(T) == 4) {
        v = static_cast<T>(load_le32(p));
        return p + 4;
    } else {
        v = static_cast<T>(uint64_t(load_le32(p)) | (uint64_t(load_le32(p + 4)) << 32));
        return p + 8;
    }
}
template <class T>
constexpr size_t field_size() {
    return std::is_same_v<T, bool> ? 1 : sizeof(T);
}
}  // namespace detail

class packer {
public:
    explicit packer(size_t initial_size = kDefaultPackerSize)
        : buffer_(initial_size < 2 ? 2 : initial_size), end_(writable_end()) {}

    packer& push_uint8(uint8_t v) { return put(&v, 1); }
    packer& push_uint16(uint16_t v) {
        uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return put(b, 2);
    }
    packer& push_uint32(uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return put(b, 4);
    }
    packer& push_uint64(uint64_t v) {
        push_uint32(uint32_t(v));
        return push_uint32(uint32_t(v >> 32));
    }
    packer& push_string(const std::string& s) { return push_counted(s.data(), s.size()); }
    packer& push_string(const char* s, size_t n) { return push_counted(s, n); }
    packer& push_bytes(const std::vector<uint8_t>& bytes) { return push_counted(bytes.data(), bytes.size()); }
    packer& push_bytes(byte_view bytes) { return push_counted(bytes.data, bytes.size); }
    // The bytes as they are, without a count.
    packer& push_raw(const void* bytes, size_t n) { return put(bytes, n); }
    // A run of integer fields with one room check: the bytes of pushing them
    // one by one.
    template <class... T>
    packer& push_fields(const T&... fields) {
        constexpr size_t n = (detail::field_size<T>() + ...);
        if (uint8_t* p = reserve(n)) ((p = detail::store_field(p, fields)), ...);
        return *this;
    }
    // Room for n bytes written in place (store_le16, ...) with one check, the
    // position already past them; null, the writer failed, when a packet
    // cannot hold them.
    uint8_t* reserve(size_t n) {
        if (position_ + n > end_ && !room_for(n)) return nullptr;
        uint8_t* p = buffer_.data() + position_;
        position_ += n;
        return p;
    }

    template <class T>
    packer& push(const T& value) {
        codec<T>::push(*this, value);
        return *this;
    }
    template <class T>
    packer& push_vector(const std::vector<T>& v) { return push(v); }
    template <class T>
    packer& push_set(const std::set<T>& s) { return push(s); }
    template <class K, class V>
    packer& push_map(const std::map<K, V>& m) { return push(m); }

    // Writes the bytes pushed so far as the total length at offset 0. A packer
    // that refused a push packs to length 0: there is no packet to send.
    packer& pack() {
        if (failed_) {
            length_ = 0;
            return *this;
        }
        length_ = static_cast<uint16_t>(position_);
        // One store: a reader of the fresh packet then loads it whole.
        store_le16(buffer_.data(), length_);
        return *this;
    }

    const uint8_t* data() const { return buffer_.data(); }
    uint16_t length() const { return length_; }
    uint16_t position() const { return static_cast<uint16_t>(position_); }
    size_t capacity() const { return buffer_.size(); }
    bool failed() const { return failed_; }
    // The packed bytes (the first `length`) as a string.
    std::string str() const { return std::string(reinterpret_cast<const char*>(buffer_.data()), length_); }

    void fail() {
        failed_ = true;
        end_ = 0;
    }
    // Empty again for the next packet; the buffer, grown or not, is kept.
    void reset() {
        position_ = 2;
        length_ = 0;
        failed_ = false;
        end_ = writable_end();
    }

private:
    // One comparison on the way of every field: end_ is where the buffer or
    // the 16-bit length stops, 0 once the writer failed.
    packer& put(const void* bytes, size_t n) {
        if (position_ + n > end_) return put_slow(bytes, n);
        std::memcpy(buffer_.data() + position_, bytes, n);
        position_ += n;
        return *this;
    }
    packer& put_slow(const void* bytes, size_t n);
    packer& push_counted(const void* bytes, size_t n) {
        if (n > kMaxFieldCount) {
            fail();
            return *this;
        }
        if (uint8_t* p = reserve(2 + n)) {
            store_le16(p, static_cast<uint16_t>(n));
            if (n) std::memcpy(p + 2, bytes, n);
        }
        return *this;
    }
    bool room_for(size_t n) {
        if (failed_) return false;
        if (position_ + n > kMaxPacketSize) {
            fail();
            return false;
        }
        if (buffer_.size() - position_ < n) grow(n);
        return true;
    }
    void grow(size_t n);
    size_t writable_end() const { return buffer_.size() < kMaxPacketSize ? buffer_.size() : kMaxPacketSize; }

    std::vector<uint8_t, detail::uninitialised_allocator<uint8_t>> buffer_;
    size_t position_ = 2;  // the first two bytes are the total length
    size_t end_;
    uint16_t length_ = 0;
    bool failed_ = false;
};

// The calling thread's send writer, rewound, lent for one send: the send
// paths then allocate and clear no buffer per packet. A send nested in
// another on the same thread gets a writer of its own.
class send_packer {
public:
    send_packer();
    ~send_packer();
    send_packer(const send_packer&) = delete;
    send_packer& operator=(const send_packer&) = delete;

    packer& get() { return *writer_; }

private:
    packer* writer_;
    std::unique_ptr<packer> own_;
};

class unpacker {
public:
    // Reads `length` bytes at `data` (at most 65535 are used). When `owns` is
    // set the bytes were allocated with malloc and are freed with the reader.
    unpacker(const void* data, size_t length, bool owns = false)
        : data_(static_cast<const uint8_t*>(data)),
          length_(static_cast<uint16_t>(length > kMaxPacketSize ? kMaxPacketSize : length)),
          owns_(owns) {
        if (!data_) length_ = 0;
    }
    ~unpacker() {
        if (owns_) std::free(const_cast<uint8_t*>(data_));
    }
    unpacker(const unpacker&) = delete;
    unpacker& operator=(const unpacker&) = delete;

    uint8_t pop_uint8() {
        const uint8_t* p = take(1);
        return p ? p[0] : 0;
    }
    uint16_t pop_uint16() {
        const uint8_t* p = take(2);
        return p ? uint16_t(p[0] | (p[1] << 8)) : 0;
    }
    uint32_t pop_uint32() {
        const uint8_t* p = take(4);
        return p ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24) : 0;
    }
    uint64_t pop_uint64() {
        uint64_t low = pop_uint32();
        uint64_t high = pop_uint32();
        return failed_ ? 0 : (low | (high << 32));
    }
    std::string pop_string();
    void pop_string(std::string& out) { out = pop_string(); }
    std::vector<uint8_t> pop_bytes();
    // The counted bytes where they lie: valid while the reader's bytes are.
    // Empty once the reader failed.
    byte_view pop_bytes_view() {
        const uint16_t n = pop_uint16();
        const uint8_t* p = take(n);
        return p ? byte_view{p, n} : byte_view{};
    }
    // Into `out`, whose storage is reused. Inline: every media packet's
    // payload comes this way.
    void pop_bytes(std::vector<uint8_t>& out) {
        const byte_view bytes = pop_bytes_view();
        out.assign(bytes.begin(), bytes.end());
    }

    template <class T>
    unpacker& pop(T& value) {
        codec<T>::pop(*this, value);
        return *this;
    }
    // A run of integer fields with one length check: what popping them one
    // by one reads, and refuses; a reader that cannot hold them all fails
    // and yields zeros for all.
    template <class... T>
    unpacker& pop_fields(T&... fields) {
        constexpr size_t n = (detail::field_size<T>() + ...);
        if (const uint8_t* p = take(n)) ((p = detail::load_field(p, fields)), ...);
        else ((fields = T{}), ...);
        return *this;
    }

    // Takes n bytes at the position, or fails the reader and returns null:
    // a run of fixed-size fields read in place (load_le16, ...) with one check.
    const uint8_t* take(size_t n) {
        if (failed_ || n > size_t(length_) - position_) {
            fail();
            return nullptr;
        }
        const uint8_t* p = data_ + position_;
        position_ = static_cast<uint16_t>(position_ + n);
        return p;
    }

    const uint8_t* data() const { return data_; }
    uint16_t length() const { return length_; }
    uint16_t position() const { return position_; }
    size_t remaining() const { return failed_ ? 0 : size_t(length_) - position_; }
    void set_position(uint16_t position) {
        if (position > length_) fail();
        else position_ = position;
    }
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

private:
    const uint8_t* data_;
    uint16_t length_;
    uint16_t position_ = 0;
    bool owns_;
    bool failed_ = false;
};

// Base of every packet class. A derived class sets service and uri in its
// constructor, overrides marshall and unmarshall (base first, then its fields
// in declaration order) and never overrides pack.
class packet {
public:
    packet() = default;
    packet(uint16_t service_number, uint16_t uri_number) : service(service_number), uri(uri_number) {}
    virtual ~packet() = default;

    virtual void unmarshall(unpacker& u) {
        service = u.pop_uint16();
        uri = u.pop_uint16();
    }
    virtual void marshall(packer& p) { p.push_fields(service, uri); }
    virtual void pack(packer& p) {
        marshall(p);
        p.pack();
    }

    uint16_t service = 0;
    uint16_t uri = 0;
};

namespace detail {
bool parse_packet_header_checked(unpacker& u, uint16_t& service, uint16_t& uri);
}

// Checks a received buffer's header; on success service and uri are set and
// the reader stands at 2, so a packet's unmarshall reads them itself.
inline bool parse_packet_header(unpacker& u, uint16_t& service, uint16_t& uri) {
    // A whole packet in a fresh reader: one check for the three fields. Any
    // other case takes the way that says what is wrong.
    if (u.position() == 0 && !u.failed() && u.length() >= kPacketHeaderSize) {
        const uint8_t* bytes = u.data();
        if (load_le16(bytes) <= u.length()) {
            service = load_le16(bytes + 2);
            uri = load_le16(bytes + 4);
            u.set_position(2);
            return true;
        }
    }
    return detail::parse_packet_header_checked(u, service, uri);
}

void log_truncated_packet(uint16_t service, uint16_t uri);

using packet_handler = std::function<void(unpacker&, const ip::sockaddr_t*, bool)>;

// Adapts a raw reader to a typed packet: builds T on the stack, unmarshalls it
// and calls the function. A packet whose bytes ran out is dropped unseen.
template <class T>
class bind_handler {
public:
    using function = std::function<void(T&, const ip::sockaddr_t*, bool)>;
    explicit bind_handler(function fn) : fn_(std::move(fn)) {}

    void operator()(unpacker& u, const ip::sockaddr_t* from, bool flag) const {
        T packet;
        packet.unmarshall(u);
        if (u.failed()) {
            log_truncated_packet(packet.service, packet.uri);
            return;
        }
        if (fn_) fn_(packet, from, flag);
    }

private:
    function fn_;
};

// Routes a received packet to its handler by uri alone. Filled by its owner's
// constructor, then used on the owner's event-loop thread only.
class event_dispatcher {
public:
    // Keeps the first handler of a uri; an empty handler is refused.
    bool add_handler(uint16_t uri, packet_handler handler);
    // Registers a bind_handler for packet class T under T's uri.
    template <class T>
    bool add_packet_handler(typename bind_handler<T>::function fn) {
        const T probe;
        return add_handler(probe.uri, bind_handler<T>(std::move(fn)));
    }
    bool has_handler(uint16_t uri) const { return handlers_.count(uri) != 0; }

    void dispatch(const ip::sockaddr_t* from, unpacker& u, uint16_t service, uint16_t uri, bool flag);
    // A command-queue buffer: header check, then dispatch with no sender.
    void on_event(const std::string& buffer);

private:
    std::unordered_map<uint16_t, packet_handler> handlers_;
};

// ---- field codecs ----

template <class T>
struct codec<T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>> {
    static constexpr size_t min_size = sizeof(T);
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "unsupported width");

    static void push(packer& p, T v) {
        if constexpr (std::is_same_v<T, bool>) p.push_uint8(v ? 1 : 0);
        else if constexpr (sizeof(T) == 1) p.push_uint8(static_cast<uint8_t>(v));
        else if constexpr (sizeof(T) == 2) p.push_uint16(static_cast<uint16_t>(v));
        else if constexpr (sizeof(T) == 4) p.push_uint32(static_cast<uint32_t>(v));
        else p.push_uint64(static_cast<uint64_t>(v));
    }
    static void pop(unpacker& u, T& v) {
        if constexpr (std::is_same_v<T, bool>) v = u.pop_uint8() != 0;
        else if constexpr (sizeof(T) == 1) v = static_cast<T>(u.pop_uint8());
        else if constexpr (sizeof(T) == 2) v = static_cast<T>(u.pop_uint16());
        else if constexpr (sizeof(T) == 4) v = static_cast<T>(u.pop_uint32());
        else v = static_cast<T>(u.pop_uint64());
    }
};

template <>
struct codec<std::string> {
    static constexpr size_t min_size = 2;
    static void push(packer& p, const std::string& s) { p.push_string(s); }
    static void pop(unpacker& u, std::string& s) { s = u.pop_string(); }
};

// Classes that marshall themselves (records nested in packets).
template <class T>
struct codec<T, std::void_t<decltype(std::declval<T&>().marshall(std::declval<packer&>())),
                            decltype(std::declval<T&>().unmarshall(std::declval<unpacker&>()))>> {
    static constexpr size_t min_size = 0;
    static void push(packer& p, const T& v) { const_cast<T&>(v).marshall(p); }
    static void pop(unpacker& u, T& v) { v.unmarshall(u); }
};

namespace detail {

inline bool push_count(packer& p, size_t n) {
    if (n > kMaxFieldCount) {
        p.fail();
        return false;
    }
    p.push_uint16(static_cast<uint16_t>(n));
    return !p.failed();
}

// Reads a count and checks that that many elements can be there at all.
inline bool pop_count(unpacker& u, size_t min_size, size_t& n) {
    n = u.pop_uint16();
    if (u.failed()) return false;
    if (min_size != 0 && n > u.remaining() / min_size) {
        u.fail();
        return false;
    }
    return true;
}

}  // namespace detail

template <class T>
struct codec<std::vector<T>> {
    static constexpr size_t min_size = 2;
    static void push(packer& p, const std::vector<T>& v) {
        if (!detail::push_count(p, v.size())) return;
        for (const auto& e : v) codec<T>::push(p, e);
    }
    static void pop(unpacker& u, std::vector<T>& v) {
        v.clear();
        size_t n = 0;
        if (!detail::pop_count(u, codec<T>::min_size, n)) return;
        if (codec<T>::min_size != 0) v.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            T e{};
            codec<T>::pop(u, e);
            if (u.failed()) return;
            v.push_back(std::move(e));
        }
    }
};

template <class T>
struct codec<std::set<T>> {
    static constexpr size_t min_size = 2;
    static void push(packer& p, const std::set<T>& s) {
        if (!detail::push_count(p, s.size())) return;
        for (const auto& e : s) codec<T>::push(p, e);
    }
    static void pop(unpacker& u, std::set<T>& s) {
        s.clear();
        size_t n = 0;
        if (!detail::pop_count(u, codec<T>::min_size, n)) return;
        for (size_t i = 0; i < n; ++i) {
            T e{};
            codec<T>::pop(u, e);
            if (u.failed()) return;
            s.insert(std::move(e));
        }
    }
};

// Entries go out in ascending key order; a repeated key keeps its first value.
template <class K, class V>
struct codec<std::map<K, V>> {
    static constexpr size_t min_size = 2;
    static void push(packer& p, const std::map<K, V>& m) {
        if (!detail::push_count(p, m.size())) return;
        for (const auto& [key, value] : m) {
            codec<K>::push(p, key);
            codec<V>::push(p, value);
        }
    }
    static void pop(unpacker& u, std::map<K, V>& m) {
        m.clear();
        size_t n = 0;
        if (!detail::pop_count(u, codec<K>::min_size + codec<V>::min_size, n)) return;
        for (size_t i = 0; i < n; ++i) {
            K key{};
            V value{};
            codec<K>::pop(u, key);
            codec<V>::pop(u, value);
            if (u.failed()) return;
            m.emplace(std::move(key), std::move(value));
        }
    }
};

}  // namespace orvex::commons
