/*
 * Turns JSON sets and gets that arrive by key into typed C++ values. In setValue,
 * ParameterValue<T> or a similar reader checks and converts the node, and a value of the wrong
 * type leaves the cell as it was. In the other direction, a readable cell builds a new node for
 * each answer, so the reader cannot change the cell through it. The variants differ in what
 * surrounds the store: a sink after it, a filter before it, an append, or no store at all.
 * Handlers run inside setValue, before its result is returned.
 */
#pragma once
// Typed parameter cells: each holds one "rtc." value, registers its key with
// the parameter registry while it lives, and converts between JSON and its
// value. Sinks run after the value is stored (and on an equal value too);
// filters run before, and their refusal keeps the old value.
//
// Lives on the engine thread, like the registry.
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>

#include "json_wrapper.h"
#include "parameter_registry.h"

namespace orvex::rtc {

namespace parameter_codes {
// The JSON type does not fit the cell; the cell keeps its value.
constexpr int kWrongType = -2;
// Answer to reading a key that is only an operation.
constexpr int kWriteOnly = -4;
}  // namespace parameter_codes

// JSON conversions of the value types cells hold.
template <class T>
struct ParameterValue;

template <>
struct ParameterValue<bool> {
    // Takes only true and false: the number 1 or the text "true" is refused.
    static bool read(const cJSON* item, bool& out) {
        if (!cJSON_IsBool(item)) return false;
        out = cJSON_IsTrue(item);
        return true;
    }
    static cJSON* write(bool value) { return cJSON_CreateBool(value); }
};

template <>
struct ParameterValue<int> {
    static bool read(const cJSON* item, int& out) {
        if (!cJSON_IsNumber(item)) return false;
        // valueint has no fraction, so 2.9 is stored as 2. Ranges are not checked here; the code
        // that uses the value has to do that.
        out = item->valueint;
        return true;
    }
    static cJSON* write(int value) { return cJSON_CreateNumber(value); }
};

template <>
struct ParameterValue<unsigned short> {
    static bool read(const cJSON* item, unsigned short& out) {
        if (!cJSON_IsNumber(item)) return false;
        // Keeps the low 16 bits instead of refusing: 65537 becomes 1 and -1 becomes 65535.
        out = static_cast<unsigned short>(static_cast<unsigned int>(item->valueint));
        return true;
    }
    static cJSON* write(unsigned short value) { return cJSON_CreateNumber(value); }
};

template <>
struct ParameterValue<std::string> {
    static bool read(const cJSON* item, std::string& out) {
        if (!cJSON_IsString(item) || !item->valuestring) return false;
        out = item->valuestring;
        return true;
    }
    static cJSON* write(const std::string& value) { return cJSON_CreateString(value.c_str()); }
};

template <>
struct ParameterValue<commons::cjson::JsonWrapper> {
    // Only a missing node is refused; a JSON null is a node too and is stored. The deep copy lets
    // the cell outlive the caller's tree.
    static bool read(const cJSON* item, commons::cjson::JsonWrapper& out) {
        if (!item) return false;
        out.setNode(cJSON_Duplicate(item, true));
        return true;
    }
    static cJSON* write(const commons::cjson::JsonWrapper& value) { return value.clone(); }
};

// Registers the key for the cell's lifetime.
class ParameterCellBase {
protected:
    // Does not register yet: the derived cell is not built at this point, so each direct subclass
    // calls attach(this) in its constructor body.
    ParameterCellBase(ParameterRegistry& registry, const char* key) : registry_(registry), key_(key) {}
    void attach(IRtcParameter* cell) { registry_.registerParameterEx(key_, cell); }
    // This base is destroyed after the cell's value, so the key stays registered for a moment when
    // the value has gone. Staying on one thread keeps a lookup from falling in between.
    ~ParameterCellBase() { registry_.unregisterParameterEx(key_); }
    // A copy would unregister the original's key when it was destroyed.
    ParameterCellBase(const ParameterCellBase&) = delete;
    ParameterCellBase& operator=(const ParameterCellBase&) = delete;

public:
    const char* key() const { return key_; }

protected:
    ParameterRegistry& registry_;
    const char* key_;  // a literal; not copied
};

// Shared end of the getValue methods: hands a newly made node to the caller's wrapper and reports
// success.
inline int answer(cJSON* node, commons::cjson::JsonWrapper& out) {
    out.setNode(node);
    return 0;
}

template <class T>
class ParameterHelper : public ParameterCellBase, public IRtcParameter {
public:
    ParameterHelper(ParameterRegistry& registry, const char* key, T initial)
        : ParameterCellBase(registry, key), value_(std::move(initial)) {
        attach(this);
    }

    int setValue(const std::string&, const commons::cjson::JsonWrapper& value, bool&) override {
        T converted;
        if (!ParameterValue<T>::read(value.node(), converted)) return parameter_codes::kWrongType;
        value_ = std::move(converted);
        return 0;
    }
    int getValue(const std::string&, const char*, commons::cjson::JsonWrapper& out) override {
        return answer(ParameterValue<T>::write(value_), out);
    }

    // Refers to the live value, which the next set changes; copy it to keep it.
    const T& value() const { return value_; }
    // Replaces the stored value without any handler (call end, the channel
    // profile).
    void store(T value) { value_ = std::move(value); }

protected:
    T value_;
};

// The JSON-value cell: any value, kept as a deep copy.
using JsonParameterHelper = ParameterHelper<commons::cjson::JsonWrapper>;

template <class T>
class ParameterHelperWithSink : public ParameterHelper<T> {
public:
    using Sink = std::function<void(const T&)>;
    using ParameterHelper<T>::ParameterHelper;

    // An empty function unbinds.
    void bindSink(Sink sink) { sink_ = std::move(sink); }

    int setValue(const std::string& key, const commons::cjson::JsonWrapper& value, bool& handled) override {
        int result = ParameterHelper<T>::setValue(key, value, handled);
        if (result != 0) return result;
        // The sink cannot refuse: the value is already stored and the answer is 0 whatever it
        // decides. It gets a reference to the stored value, so a nested set of the same key
        // changes what it is reading.
        if (sink_) sink_(this->value_);
        return 0;
    }

private:
    Sink sink_;
};

template <class T>
class ParameterHelperWithFilter;

template <>
class ParameterHelperWithFilter<std::string> : public ParameterHelper<std::string> {
public:
    // May rewrite the text; non-zero refuses the set.
    using Filter = std::function<int(std::string&)>;
    using ParameterHelper<std::string>::ParameterHelper;

    void bindFilter(Filter filter) { filter_ = std::move(filter); }

    int setValue(const std::string&, const commons::cjson::JsonWrapper& value, bool&) override {
        std::string candidate;
        if (!ParameterValue<std::string>::read(value.node(), candidate)) return parameter_codes::kWrongType;
        if (filter_) {
            // The filter's non-zero value becomes the answer of the set. The inherited store()
            // does not pass through the filter.
            int result = filter_(candidate);
            if (result != 0) return result;
        }
        value_ = std::move(candidate);
        return 0;
    }

private:
    Filter filter_;
};

// Reads [number, true|false]; anything else is malformed.
inline bool read_pair(const cJSON* item, int& first, bool& second) {
    // The size check comes first because it guarantees that a and a->next exist. [30, true] gives
    // 30 and true; [30, 1] and [30] are refused, with first and second untouched.
    if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) != 2) return false;
    const cJSON* a = item->child;
    const cJSON* b = a->next;
    if (!cJSON_IsNumber(a) || !cJSON_IsBool(b)) return false;
    first = a->valueint;
    second = cJSON_IsTrue(b);
    return true;
}

template <class A, class B>
class ParameterHelper2;

template <>
class ParameterHelper2<int, bool> : public ParameterCellBase, public IRtcParameter {
public:
    ParameterHelper2(ParameterRegistry& registry, const char* key, int first, bool second)
        : ParameterCellBase(registry, key), first_(first), second_(second) {
        attach(this);
    }

    int setValue(const std::string&, const commons::cjson::JsonWrapper& value, bool&) override {
        int first = 0;
        bool second = false;
        if (!read_pair(value.node(), first, second)) return parameter_codes::kWrongType;
        first_ = first;
        second_ = second;
        return 0;
    }
    // Writes the form setValue reads, [first, second], so an answer can be set again unchanged.
    // The array takes ownership of the two items.
    int getValue(const std::string&, const char*, commons::cjson::JsonWrapper& out) override {
        cJSON* array = cJSON_CreateArray();
        cJSON_AddItemToArray(array, cJSON_CreateNumber(first_));
        cJSON_AddItemToArray(array, cJSON_CreateBool(second_));
        return answer(array, out);
    }

    int first() const { return first_; }
    bool second() const { return second_; }

protected:
    int first_;
    bool second_;
};

template <class A, class B>
class ParameterHelperWithFilter2;

template <>
class ParameterHelperWithFilter2<int, bool> : public ParameterHelper2<int, bool> {
public:
    // May rewrite both; non-zero refuses the set.
    using Filter = std::function<int(int&, bool&)>;
    using ParameterHelper2<int, bool>::ParameterHelper2;

    void bindFilter(Filter filter) { filter_ = std::move(filter); }

    // Repeats the base's reading instead of calling it, since the base would store the pair before
    // the filter had seen it. The filter works on locals, so one that changes the number and then
    // refuses leaves both fields as they were.
    int setValue(const std::string&, const commons::cjson::JsonWrapper& value, bool&) override {
        int first = 0;
        bool second = false;
        if (!read_pair(value.node(), first, second)) return parameter_codes::kWrongType;
        if (filter_) {
            int result = filter_(first, second);
            if (result != 0) return result;
        }
        first_ = first;
        second_ = second;
        return 0;
    }

private:
    Filter filter_;
};

template <class L>
class ListParameterHelper;

// Each set appends the array's strings (other items skipped); the list is
// never emptied by a set.
template <>
class ListParameterHelper<std::list<std::string>> : public ParameterCellBase, public IRtcParameter {
public:
    ListParameterHelper(ParameterRegistry& registry, const char* key, std::list<std::string> initial = {})
        : ParameterCellBase(registry, key), value_(std::move(initial)) {
        attach(this);
    }

    int setValue(const std::string&, const commons::cjson::JsonWrapper& value, bool&) override {
        const cJSON* item = value.node();
        if (!cJSON_IsArray(item)) return parameter_codes::kWrongType;
        for (const cJSON* element = item->child; element; element = element->next) {
            // Setting ["a", 5, "b"] on a list that holds "x" gives x, a, b and answers 0.
            // Duplicates are kept, and an empty array is accepted without effect.
            if (cJSON_IsString(element) && element->valuestring) value_.emplace_back(element->valuestring);
        }
        return 0;
    }
    // Returns the whole collected list, so setting an answer back doubles the list.
    int getValue(const std::string&, const char*, commons::cjson::JsonWrapper& out) override {
        cJSON* array = cJSON_CreateArray();
        for (const auto& text : value_) cJSON_AddItemToArray(array, cJSON_CreateString(text.c_str()));
        return answer(array, out);
    }

    const std::list<std::string>& value() const { return value_; }

protected:
    std::list<std::string> value_;
};

template <class L, class E>
class ListParameterHelper2;

// Behaves as ListParameterHelper; the second type argument changes nothing.
template <>
class ListParameterHelper2<std::list<std::string>, std::string> : public ListParameterHelper<std::list<std::string>> {
public:
    using ListParameterHelper<std::list<std::string>>::ListParameterHelper;
};

// A key that is an operation: it stores nothing and cannot be read.
template <class T>
class TriggerParameterHelper : public ParameterCellBase, public IRtcParameter {
public:
    TriggerParameterHelper(ParameterRegistry& registry, const char* key) : ParameterCellBase(registry, key) {
        attach(this);
    }

    // The conversion only checks the type here; its result is dropped.
    int setValue(const std::string&, const commons::cjson::JsonWrapper& value, bool&) override {
        T converted;
        return ParameterValue<T>::read(value.node(), converted) ? 0 : parameter_codes::kWrongType;
    }
    int getValue(const std::string&, const char*, commons::cjson::JsonWrapper&) override {
        return parameter_codes::kWriteOnly;
    }
};

template <class T>
class TriggerParameterHelperWithSink : public TriggerParameterHelper<T> {
public:
    using Sink = std::function<void(const T&)>;
    using TriggerParameterHelper<T>::TriggerParameterHelper;

    // `owner` marks whose sink it is, so that an owner replaced by a later one
    // does not empty the newer sink when it goes (releaseSink).
    void bindSink(Sink sink, const void* owner = nullptr) {
        sink_ = std::move(sink);
        // An emptied sink has no owner, so a later releaseSink by its former owner finds nothing
        // to do.
        owner_ = sink_ ? owner : nullptr;
    }
    // Empties the sink only while `owner` bound it.
    void releaseSink(const void* owner) {
        // If A binds and then B binds, owner_ is B, and A's release returns here and leaves B's
        // sink in place. A sink bound without an owner is released by passing null.
        if (owner_ != owner) return;
        sink_ = nullptr;
        owner_ = nullptr;
    }
    bool hasSink() const { return static_cast<bool>(sink_); }

    int setValue(const std::string&, const commons::cjson::JsonWrapper& value, bool&) override {
        T converted;
        if (!ParameterValue<T>::read(value.node(), converted)) return parameter_codes::kWrongType;
        // converted lives only for this call, so a sink has to copy what it keeps. With no sink
        // bound the set still answers 0.
        if (sink_) sink_(converted);
        return 0;
    }

private:
    Sink sink_;
    const void* owner_ = nullptr;
};

}  // namespace orvex::rtc
