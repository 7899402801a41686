#pragma once
// The SDK's one event loop: a libevent base on which every timer, socket,
// connection and cross-thread queue of the SDK is registered. The engine lives
// on the thread that runs it ("RtcEngineThread"); other threads reach it only
// through an async_queue (async_queue.h) or `stop`.
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/event_struct.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "ip_address.h"
#include "packet.h"

namespace orvex::commons {

// Results of sends that did not go out, shared by the socket layers.
constexpr int kSendFailed = -14;
constexpr int kNoBufferSpace = -119;

class udp_socket;

// Traffic of the engine's UDP servers and TCP clients, per-packet overhead
// included. 32-bit counters wrap; the engine itself never reads them.
struct traffic_record {
    uint32_t bytes_sent = 0;
    uint32_t bytes_received = 0;
    uint32_t packets_sent = 0;
    uint32_t packets_received = 0;
    uint16_t last_received_size = 0;
};

// Outcome of a connection attempt started with event_engine::connect.
class connect_listener {
public:
    virtual ~connect_listener() = default;
    virtual void on_connect_event(bufferevent* connection, short events) = 0;
};

// Traffic on a connection handed to event_engine::attach.
class tcp_listener {
public:
    virtual ~tcp_listener() = default;
    virtual void on_read(bufferevent* connection) = 0;
    virtual void on_write(bufferevent* connection) { (void)connection; }
    virtual void on_event(bufferevent* connection, short events) = 0;
};

class event_engine;

// A timer of the engine's loop, made by event_engine::create_timer and owned
// by the caller. Lives on the loop thread; it may be destroyed from inside
// its own callback, which is then never called again. One allocation holds
// the timer, its libevent event and its callback.
class timer {
public:
    ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;
    // A timer destroyed inside its own callback keeps its memory until the
    // callback returns; a small header before the object tells which.
    static void* operator new(size_t size);
    static void operator delete(void* p) noexcept;

    // Arms the timer `delay_ms` from now. A repeating timer then fires every
    // `delay_ms` (the delay becomes its period, as with a persistent event).
    void schedule(uint64_t delay_ms);
    // Disarms the timer; it can be scheduled again.
    void cancel();

private:
    friend class event_engine;
    struct firing;        // a callback in progress
    struct block_header;  // before the object in its allocation

    timer(event_engine& engine, std::function<void()> callback, bool repeat);
    static void on_fire(evutil_socket_t, short, void* arg);
    // Manual-clock timers: activates the event when due (engine lock held).
    void fire_if_due(uint64_t now_ms);

    event_engine& engine_;
    event event_;
    bool assigned_ = false;
    // Destroyed by hand: after the destructor when that ran inside the callback.
    union {
        std::function<void()> callback_;
    };
    bool repeat_;
    // Set when the timer follows a manual clock instead of libevent's own.
    manual_clock* manual_ = nullptr;
    bool armed_ = false;
    uint64_t due_ms_ = 0;
    uint64_t period_ms_ = 0;
};

class event_engine {
public:
    // `thread_safe_bufferevents` adds libevent's locking to every bufferevent
    // the engine makes; the SDK's context passes false.
    explicit event_engine(bool thread_safe_bufferevents = false);
    ~event_engine();
    event_engine(const event_engine&) = delete;
    event_engine& operator=(const event_engine&) = delete;

    event_base* base() const { return base_; }
    int bufferevent_options() const { return bufferevent_options_; }

    // n > 1 gives the base n priority levels (before events are active).
    void set_priorities(int n);
    // Runs the loop on the calling thread until `stop` or until nothing is
    // left to watch; the loop's result.
    int run();
    // Any thread: the running loop returns after the callback in progress.
    void stop();

    // A repeating timer is armed at once and fires every `interval_ms`, first
    // one interval from now; a one-shot timer waits for timer::schedule.
    // While a manual_clock is installed (clock.h) the timer follows it: the
    // clock's `advance` activates what became due and the loop runs it.
    std::unique_ptr<timer> create_timer(std::function<void()> callback, uint64_t interval_ms, bool repeat);

    // Starts a non-blocking TCP connect; null when it cannot be started. The
    // listener hears the outcome; on end of stream or error the engine frees
    // the connection right after the listener returns.
    bufferevent* connect(const ip::sockaddr_t& address, connect_listener* listener);
    // Routes an established connection's traffic to the listener and enables
    // reading and writing; freed by the engine after an end-of-stream or
    // error event, as with connect.
    void attach(bufferevent* connection, tcp_listener* listener);
    // Frees the connection and closes its socket; null is ignored.
    void close_connection(bufferevent* connection);
    // Appends to the connection's output: the length, or kSendFailed.
    int send_buffer(bufferevent* connection, const void* data, uint32_t length);
    // Packs the packet and appends it: the packed length, or kSendFailed.
    int send_packet(bufferevent* connection, packet& p);

    // A UDP socket of `family` (2 or 23) bound to `address` (empty: any) at
    // `port`, the port going up by one for each of `tries` attempts. On
    // success `address` and `port` hold what was bound and the socket is
    // watched; otherwise the socket has no event (udp_socket::fd() is -1).
    std::unique_ptr<udp_socket> create_udp_socket(std::function<void(int)> on_readable, int family,
                                                  std::string& address, uint16_t& port, int tries);

    traffic_record traffic;

private:
    friend class timer;
    void watch_manual_clock(manual_clock* clock);
    void add_manual_timer(timer* t);
    void remove_manual_timer(timer* t);
    void on_manual_clock_advanced(uint64_t now_ms);

    event_base* base_ = nullptr;
    int bufferevent_options_ = 0;

    // Timers that follow a manual clock; the clock's listener runs on the
    // advancing thread, so this list has its own lock. The clock must be
    // installed before the engine's timers are made and outlive the engine.
    std::mutex manual_mutex_;
    std::vector<timer*> manual_timers_;
    manual_clock* manual_clock_ = nullptr;
    manual_clock::listener_id manual_listener_ = 0;
};

}  // namespace orvex::commons
