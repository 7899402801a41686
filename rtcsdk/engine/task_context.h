#pragma once
// Task contexts: objects the engine context keeps under a service id. The
// call context is the only one (id 2).
namespace orvex::rtc {

class RtcContext;

class ITaskContext {
public:
    virtual ~ITaskContext() = default;
    virtual int serviceId() const = 0;
};

template <int Id>
class TaskContextBase : public ITaskContext {
public:
    explicit TaskContextBase(RtcContext* context) : context(context) {}
    int serviceId() const override { return Id; }

    RtcContext* context;  // not owned
};

}  // namespace orvex::rtc
