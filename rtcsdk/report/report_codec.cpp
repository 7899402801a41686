/*
 * Runs a record through a compact-protocol writer and hands the bytes to a callable, which either
 * copies them into a string or passes them to the caller's function. A whole ReportItem writes
 * itself, while a single member is wrapped by writeMember in the matching struct and field calls,
 * with id and name taken from the REPORT_MEMBERS list. encode picks the writer; write clears its
 * buffer, runs the record and calls use, so the bytes last until that writer's next record. The
 * same list drives the instantiations at the end, without which other sources could not link the
 * templates.
 */
#include "report_codec.h"

#include <exception>
#include <memory>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace io::orvex::ossar {

namespace {

using apache::thrift::transport::TMemoryBuffer;
// The protocol on the memory buffer itself: the generated writers are
// templates, so no field or byte goes through a virtual call.
using Protocol = apache::thrift::protocol::TCompactProtocolT<TMemoryBuffer>;

// A record's writer; its buffer keeps its capacity between records.
struct Writer {
    // Declared before the protocol because members are built in this order and the protocol is
    // constructed on this buffer.
    std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
    std::unique_ptr<Protocol> protocol = std::make_unique<Protocol>(buffer);
    // Defined below the flag it sets, which needs to be declared first.
    ~Writer();
};

// Set once the thread's writer is gone: a record made after that (by a
// static's destructor at exit) gets a writer of its own.
thread_local bool threadWriterGone = false;
// The flag is a plain bool with no destructor, so it can still be read after the writer is
// destroyed.
Writer::~Writer() { threadWriterGone = true; }

// Writes the record and hands its bytes, still in the writer's buffer, to
// use(data, size); (nullptr, 0) when Thrift refuses the record.
template <class Write, class Use>
auto write(Writer& writer, const Write& writeRecord, const Use& use) {
    // Drops the previous record's bytes; otherwise getBuffer would return them in front of this
    // record's.
    writer.buffer->resetBuffer();
    uint8_t* data = nullptr;
    uint32_t size = 0;
    try {
        writeRecord(*writer.protocol);
        writer.buffer->getBuffer(&data, &size);
    } catch (const std::exception&) {
        // The protocol may be left mid-struct: made anew.
        writer.buffer->resetBuffer();
        // The compact protocol writes a field id as the difference from the one before and stacks
        // the last ids of open structs, so leftovers would shift the ids of the next record.
        writer.protocol = std::make_unique<Protocol>(writer.buffer);
        return use(static_cast<const char*>(nullptr), size_t(0));
    }
    // Called outside the try, so an exception thrown by use reaches the caller and is not taken
    // for a refused record.
    return use(reinterpret_cast<const char*>(data), size_t(size));
}

// Returns whatever use returns: a string for copy, an int for a caller's function. The
// thread_local sits in a template, so each pair of Write and Use types has its own writer in a
// thread: three member types encoded the same way make three writers.
template <class Write, class Use>
auto encode(const Write& writeRecord, const Use& use) {
    if (threadWriterGone) {
        Writer own;
        return write(own, writeRecord, use);
    }
    // One writer per thread, reused.
    thread_local Writer writer;
    return write(writer, writeRecord, use);
}

// A refused record arrives as (nullptr, 0); the size test keeps that null pointer away from the
// string constructor.
std::string copy(const char* data, size_t size) { return size != 0 ? std::string(data, size) : std::string(); }

// ReportItem's member fields: type, id and name as the schema has them.
#define REPORT_MEMBERS(X)                                                \
    X(EncryptedItem, 900, encryptedItem)                                 \
    X(ZebdkCounter, 1000, zebdkCounter)                                  \
    X(ZebdkSession, 1001, zebdkSession)                                  \
    X(ZebdkUlno, 1002, zebdkUlno)                                        \
    X(ZebdkZeb, 1003, zebdkZeb)                                          \
    X(ZebdkChan, 1004, zebdkChan)                                        \
    X(ZebdkQuit, 1005, zebdkQuit)                                        \
    X(ZebdkPeer, 1006, zebdkPeer)                                        \
    X(ZebdkViLocalFrame, 1007, zebdkViLocalFrame)                        \
    X(ZebdkViRemoteFrame, 1008, zebdkViRemoteFrame)                      \
    X(ZebdkRating, 1009, zebdkRating)                                    \
    X(ZebdkACodec, 1010, zebdkACodec)                                    \
    X(ZebdkNetOb, 1011, zebdkNetOb)                                      \
    X(ZebdkP2PStartStun, 1012, zebdkStartStun)                           \
    X(ZebdkP2PSendDataBeginning, 1013, zebdkSendDataBeginning)           \
    X(ZebdkP2PJoinIce, 1014, zebdkJoinIce)                               \
    X(ZebdkP2PSuccStun, 1015, zebdkSuccStun)                             \
    X(ZebdkP2POpen, 1016, zebdkP2POpen)                                  \
    X(ZebdkErrorCode, 1017, zebdkErrorCode)                              \
    X(ZebdkP2PSwitch, 1018, zebdkP2PSwitch)                              \
    X(ZebdkP2PStunStat, 1019, zebdkP2PStunStat)                          \
    X(ZebdkNetworkInformation, 1020, zebdkNetworkInformation)            \
    X(ZebdkNetOb2, 1021, zebdkNetOb2)                                    \
    X(ZebdkNetOb3, 1022, zebdkNetOb3)                                    \
    X(ZebdkNetOb4, 1023, zebdkNetOb4)                                    \
    X(ZebdkViRemoteFrameDecoded, 1024, zebdkViRemoteFrameDecoded)        \
    X(Zebb2s, 2000, zebB2s)                                              \
    X(WrtcBrowser2Gateway, 2001, wrtcBrowser2Gateway)                    \
    X(WrtcProfile, 2002, wrtcProfile)                                    \
    X(WrtcPubStream, 2003, wrtcPubStream)                                \
    X(WrtcUnpubStream, 2004, wrtcUnpubStream)                            \
    X(WrtcSubStream, 2005, wrtcSubStream)                                \
    X(WrtcUnsubStream, 2006, wrtcUnsubStream)

// Left undefined, so a type that is not in the list fails to compile instead of getting a wrong
// id.
template <class Member>
struct MemberField;
// For the ZebdkP2PStartStun line this gives id 1012 and the name "zebdkStartStun": the name comes
// from the field, which may differ from the type.
#define REPORT_MEMBER_FIELD(Type, fieldId, fieldName)   \
    template <>                                         \
    struct MemberField<Type> {                          \
        static constexpr int16_t id = fieldId;          \
        static constexpr const char* name = #fieldName; \
    };
REPORT_MEMBERS(REPORT_MEMBER_FIELD)
#undef REPORT_MEMBER_FIELD

}  // namespace

std::string encode_report_item(const ReportItem& item) {
    return encode([&item](Protocol& protocol) { item.write(&protocol); }, copy);
}

namespace {

// ReportItem::write with its uri and this one member set.
template <class Member>
auto writeMember(int32_t uri, const Member& member) {
    // The member is held by reference, so the returned callable must run while the member lives;
    // both callers hand it to encode within the same expression.
    return [uri, &member](Protocol& protocol) {
        using apache::thrift::protocol::T_I32;
        using apache::thrift::protocol::T_STRUCT;
        // Counts the nesting depth and throws past the protocol's limit, which write turns into a
        // refused record.
        apache::thrift::protocol::TOutputRecursionTracker tracker(protocol);
        protocol.writeStructBegin("ReportItem");
        protocol.writeFieldBegin("uri", T_I32, 1);
        protocol.writeI32(uri);
        protocol.writeFieldEnd();
        // The ids must follow the uri's 1 in the stream. From 1 to 1001 is a step of 1000, more
        // than the 15 a short compact field header holds, so the id is written in full.
        protocol.writeFieldBegin(MemberField<Member>::name, T_STRUCT, MemberField<Member>::id);
        member.write(&protocol);
        protocol.writeFieldEnd();
        // With no envelope or length around the record, this stop byte is what tells a reader
        // where it ends.
        protocol.writeFieldStop();
        protocol.writeStructEnd();
    };
}

}  // namespace

template <class Member>
std::string encode_report(int32_t uri, const Member& member) {
    return encode(writeMember(uri, member), copy);
}

// The lambda copies use and context, and its int passes back through encode unchanged.
template <class Member>
int use_report_bytes(int32_t uri, const Member& member, ReportBytesUse use, void* context) {
    return encode(writeMember(uri, member),
                  [use, context](const char* data, size_t size) { return use(context, data, size); });
}

// Member is deduced from the const Type& argument, so naming the type once is enough for both
// templates.
#define REPORT_MEMBER_ENCODER(Type, fieldId, fieldName)       \
    template std::string encode_report(int32_t, const Type&); \
    template int use_report_bytes(int32_t, const Type&, ReportBytesUse, void*);
REPORT_MEMBERS(REPORT_MEMBER_ENCODER)
#undef REPORT_MEMBER_ENCODER

}  // namespace io::orvex::ossar
