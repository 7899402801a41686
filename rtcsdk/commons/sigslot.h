#pragma once
// Typed signals between the SDK's objects. An emitter owns a signal per kind
// of event; a receiver derives from has_slots and connects a callable. A
// destroyed receiver disconnects itself from every signal and a destroyed
// signal tells every receiver, so neither side keeps a dangling pointer.
// Emission is safe against slots that disconnect or destroy receivers, or
// destroy the emitting signal itself.
#include <cstddef>
#include <functional>
#include <list>
#include <set>
#include <utility>

namespace sigslot {

namespace thread {

// Single-threaded policy: every object of one signal lives on one thread.
class st {
public:
    virtual ~st() = default;
    void lock() {}
    void unlock() {}
};

}  // namespace thread

template <class mt_policy>
class lock_block {
public:
    explicit lock_block(mt_policy* policy) : policy_(policy) { policy_->lock(); }
    ~lock_block() { policy_->unlock(); }

private:
    mt_policy* policy_;
};

template <class mt_policy = thread::st>
class has_slots;

namespace internal {

template <class mt_policy>
class _signal_base_lo {
public:
    virtual ~_signal_base_lo() = default;
    virtual void slot_disconnect(has_slots<mt_policy>* receiver) = 0;
    virtual void slot_duplicate(const has_slots<mt_policy>* old_receiver, has_slots<mt_policy>* new_receiver) = 0;
};

template <class mt_policy, class... Args>
class _connection_base {
public:
    virtual ~_connection_base() = default;
    virtual has_slots<mt_policy>* getdest() const = 0;
    virtual void emit(Args... args) = 0;
    virtual _connection_base* clone() const = 0;
    virtual _connection_base* duplicate(has_slots<mt_policy>* new_receiver) const = 0;

    // Set while an emission is under way and the connection was removed; it
    // is then skipped and freed when the outermost emission ends.
    bool dead = false;
};

template <class Dest, class mt_policy, class... Args>
class _connection final : public _connection_base<mt_policy, Args...> {
public:
    _connection(Dest* receiver, std::function<void(Args...)> fn) : receiver_(receiver), fn_(std::move(fn)) {}

    has_slots<mt_policy>* getdest() const override { return receiver_; }
    void emit(Args... args) override { fn_(std::forward<Args>(args)...); }
    _connection_base<mt_policy, Args...>* clone() const override { return new _connection(*this); }
    _connection_base<mt_policy, Args...>* duplicate(has_slots<mt_policy>* new_receiver) const override {
        return new _connection(duplicate_tag{}, new_receiver, fn_);
    }

private:
    // Kept as the base: a duplicate is made while a copied receiver's
    // derived part is not yet constructed. The callable holds what it calls.
    struct duplicate_tag {};
    _connection(duplicate_tag, has_slots<mt_policy>* receiver, const std::function<void(Args...)>& fn)
        : receiver_(receiver), fn_(fn) {}

    has_slots<mt_policy>* receiver_;
    std::function<void(Args...)> fn_;
};

}  // namespace internal

template <class mt_policy>
class has_slots : public mt_policy {
public:
    has_slots() = default;
    // A copy is connected wherever the original is, with the same callables.
    has_slots(const has_slots& other) : mt_policy() {
        for (auto* sender : other.senders_) {
            sender->slot_duplicate(&other, this);
        }
    }
    has_slots& operator=(const has_slots&) = delete;
    virtual ~has_slots() { disconnect_all(); }

    void disconnect_all() {
        lock_block<mt_policy> lock(this);
        auto senders = std::move(senders_);
        senders_.clear();
        for (auto* sender : senders) sender->slot_disconnect(this);
    }

    // Bookkeeping used by the signals.
    void signal_connect(internal::_signal_base_lo<mt_policy>* sender) { senders_.insert(sender); }
    void signal_disconnect(internal::_signal_base_lo<mt_policy>* sender) { senders_.erase(sender); }
    size_t sender_count() const { return senders_.size(); }

private:
    std::set<internal::_signal_base_lo<mt_policy>*> senders_;
};

namespace internal {

template <class mt_policy, class... Args>
class _signal_base : public _signal_base_lo<mt_policy>, public mt_policy {
protected:
    using connection = _connection_base<mt_policy, Args...>;

public:
    _signal_base() = default;
    _signal_base(const _signal_base& other) : _signal_base_lo<mt_policy>(), mt_policy() {
        for (auto* c : other.connections_) {
            if (c->dead) continue;
            c->getdest()->signal_connect(this);
            connections_.push_back(c->clone());
        }
    }
    _signal_base& operator=(const _signal_base&) = delete;

    ~_signal_base() override {
        if (!frame_) {
            disconnect_all();
            return;
        }
        // Destroyed from inside one of its own slots: the running slots still
        // execute their connections' callables, so the outermost emission
        // frees them once it unwinds.
        for (auto* c : connections_) {
            if (!c->dead) c->getdest()->signal_disconnect(this);
            c->dead = true;
        }
        emit_frame* outermost = frame_;
        for (emit_frame* f = frame_; f; f = f->outer) {
            f->deleted = true;
            outermost = f;
        }
        outermost->orphans.splice(outermost->orphans.end(), connections_);
    }

    void disconnect_all() {
        lock_block<mt_policy> lock(this);
        for (auto* c : connections_) {
            if (!c->dead) c->getdest()->signal_disconnect(this);
            if (frame_) c->dead = true;
            else delete c;
        }
        if (!frame_) connections_.clear();
    }

    // Removes every connection of the receiver; true when there was one.
    bool disconnect(has_slots<mt_policy>* receiver) {
        lock_block<mt_policy> lock(this);
        if (!remove_connections_of(receiver)) return false;
        receiver->signal_disconnect(this);
        return true;
    }

    void slot_disconnect(has_slots<mt_policy>* receiver) override {
        lock_block<mt_policy> lock(this);
        remove_connections_of(receiver);
    }

    void slot_duplicate(const has_slots<mt_policy>* old_receiver, has_slots<mt_policy>* new_receiver) override {
        lock_block<mt_policy> lock(this);
        const size_t count = connections_.size();
        auto it = connections_.begin();
        for (size_t i = 0; i < count; ++i, ++it) {
            if ((*it)->dead || (*it)->getdest() != old_receiver) continue;
            connections_.push_back((*it)->duplicate(new_receiver));
            new_receiver->signal_connect(this);
        }
    }

    size_t connection_count() const {
        size_t n = 0;
        for (auto* c : connections_) n += c->dead ? 0 : 1;
        return n;
    }

protected:
    void add(connection* c) {
        connections_.push_back(c);
        c->getdest()->signal_connect(this);
    }

    // Calls the connections made before the emission started, in order.
    template <class... CallArgs>
    void emit_all(CallArgs&&... args) {
        this->lock();
        emit_frame frame;
        frame.outer = frame_;
        frame_ = &frame;
        const size_t count = connections_.size();
        auto it = connections_.begin();
        for (size_t i = 0; i < count; ++i, ++it) {
            connection* c = *it;
            if (c->dead) continue;
            c->emit(args...);
            if (frame.deleted) {
                // The signal went away inside the slot; touch nothing of it.
                for (auto* orphan : frame.orphans) delete orphan;
                return;
            }
        }
        frame_ = frame.outer;
        if (!frame_) sweep();
        this->unlock();
    }

private:
    bool remove_connections_of(has_slots<mt_policy>* receiver) {
        bool found = false;
        for (auto it = connections_.begin(); it != connections_.end();) {
            connection* c = *it;
            if (c->dead || c->getdest() != receiver) {
                ++it;
                continue;
            }
            found = true;
            if (frame_) {
                c->dead = true;
                ++it;
            } else {
                delete c;
                it = connections_.erase(it);
            }
        }
        return found;
    }

    void sweep() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->dead) {
                delete *it;
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    struct emit_frame {
        emit_frame* outer = nullptr;
        bool deleted = false;
        std::list<connection*> orphans;  // filled in the outermost frame only
    };

    std::list<connection*> connections_;
    emit_frame* frame_ = nullptr;  // innermost emission under way
};

}  // namespace internal

template <class mt_policy, class... Args>
class signal_with_thread_policy : public internal::_signal_base<mt_policy, Args...> {
    using base = internal::_signal_base<mt_policy, Args...>;

public:
    signal_with_thread_policy() = default;
    signal_with_thread_policy(const signal_with_thread_policy&) = default;

    // Appends a connection; connecting a receiver twice makes two.
    template <class Dest, class F>
    void connect(Dest* receiver, F&& fn) {
        lock_block<mt_policy> lock(this);
        this->add(new internal::_connection<Dest, mt_policy, Args...>(
            receiver, std::function<void(Args...)>(std::forward<F>(fn))));
    }

    template <class Dest>
    void connect(Dest* receiver, void (Dest::*method)(Args...)) {
        connect(receiver, [receiver, method](Args... args) { (receiver->*method)(std::forward<Args>(args)...); });
    }

    template <class... CallArgs>
    void emit(CallArgs&&... args) {
        this->emit_all(std::forward<CallArgs>(args)...);
    }
    template <class... CallArgs>
    void operator()(CallArgs&&... args) {
        this->emit_all(std::forward<CallArgs>(args)...);
    }
};

template <class... Args>
using signal = signal_with_thread_policy<thread::st, Args...>;

}  // namespace sigslot
