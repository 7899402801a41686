// Records the call reporter sends: one ReportItem per report datagram, a bare
// compact struct whose uri names the one member that is set. Every field is
// optional except the three of default requiredness, which are always written.
namespace cpp io.orvex.ossar
namespace py orvex_report

struct ZebdkHeader {
  1: optional string sid
  2: optional string cname
  3: optional i64 cid
  4: optional i64 lts
  5: optional string ip
  6: optional i64 uid
  7: optional bool success
  8: optional i64 elapse
  9: optional i64 peer
}

struct EncryptedItem {
  1: optional i32 encType
  2: optional binary key1
  3: optional binary key2
  4: optional binary key3
  5: optional binary key4
  10: optional binary payload
}

struct ZebdkCounterItem {
  1: optional string name
  2: optional i64 lts
  3: optional i32 value
  4: optional i32 id
  5: optional i32 tagErrorCode
}

struct ZebdkCounter {
  1: optional ZebdkHeader header
  2: optional list<ZebdkCounterItem> items
}

struct ZebdkSession {
  1: optional ZebdkHeader header
  5: optional string vk
  6: optional string ver
  7: optional i32 net1
  8: optional i32 net2
  9: optional string localIp
  10: optional string ssid
  11: optional string bssid
  12: optional i32 siglevel
  13: optional i32 rssi
  14: optional i32 os1
  15: optional string did
  16: optional i32 pnq
  17: optional i32 lost
  18: optional string info
  19: optional string lsid
  20: optional i32 channelMode
  21: optional string cheVer
  22: optional i32 sdkBuildNumber
  23: optional i32 cheBuildNumber
  24: optional string fsid
  25: optional i32 channelProfile
  26: optional i32 netSubType
  27: optional i32 clientType
}

struct ZebdkUlno {
  1: optional ZebdkHeader header
  5: optional i32 ec
  6: optional i32 sc
  7: optional string serverIp
  8: optional bool firstSuccess
  9: optional i32 responseTime
  10: optional list<string> serverIpList
  11: optional string ssid
  12: optional string bssid
}

struct ZebdkZeb {
  1: optional ZebdkHeader header
  5: optional i32 ec
  6: optional i32 sc
  7: optional string serverIp
  8: optional list<string> zebList
  9: optional bool firstSuccess
  10: optional i32 channelCount
  11: optional i32 responseTime
}

struct ZebdkChan {
  1: optional ZebdkHeader header
  5: optional i32 chm
}

struct ZebdkQuit {
  1: optional ZebdkHeader header
}

struct ZebdkPeer {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
}

struct ZebdkViLocalFrame {
  1: optional ZebdkHeader header
  2: optional i32 height
  3: optional i32 width
}

struct ZebdkViRemoteFrame {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
  3: optional i32 height
  4: optional i32 width
  5: optional string codec
}

struct ZebdkRating {
  1: optional ZebdkHeader header
  2: optional string vk
  3: optional i32 rating
  4: optional string description
}

struct ZebdkACodec {
  1: optional ZebdkHeader header
  2: optional string codec
  3: optional i32 frames
  4: optional i32 interleaves
}

struct ZebdkNetOb {
  1: optional ZebdkHeader header
  2: optional binary payload
}

struct ZebdkP2PStartStun {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
  3: optional i64 openTs
  4: optional i64 joinIceTs
}

struct ZebdkP2PSendDataBeginning {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
  3: optional i64 openTs
  4: optional i64 joinIceTs
  5: optional i64 startStunTs
  6: optional i64 succStunTs
}

struct ZebdkP2PJoinIce {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
  3: optional i64 openTs
  4: optional map<string, string> externalAddresses
  5: optional list<string> localAddress
}

struct ZebdkP2PSuccStun {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
  3: optional i64 openTs
  4: optional i64 joinIceTs
  5: optional i64 startStunTs
  6: optional i32 peerIP
  7: optional i16 peerPort
  8: optional string peerAddr
}

struct ZebdkP2POpen {
  1: optional ZebdkHeader header
}

struct ZebdkErrorCodeItem {
  1: i64 lts
  2: i32 error
}

struct ZebdkErrorCode {
  1: optional ZebdkHeader header
  2: optional list<ZebdkErrorCodeItem> errorList
}

struct ZebdkP2PSwitch {
  1: optional ZebdkHeader header
  2: optional i16 status
  3: optional i64 reportTs
}

struct ZebdkP2PStunStat {
  1: optional ZebdkHeader header
  2: optional i16 code
  3: optional string stunId
  4: optional string resource
  5: optional string fromId
  6: optional string toId
  7: optional string sourceIp
  8: optional string destIp
}

struct ZebdkNetworkInformation {
  1: optional ZebdkHeader header
  2: optional i32 networkType
  3: optional i32 networkSubType
  4: optional string localIp
  5: optional string ssid
  6: optional string bssid
  7: optional i32 siglevel
  8: optional i32 rssi
}

struct ZebdkNetOb2 {
  1: optional ZebdkHeader header
  2: optional binary payload
}

// Lists of i8, not binary: the collector reads a list here. (The compiler's
// advice to use binary for these two is declined for that reason.)
struct ZebdkNetOb3 {
  1: optional ZebdkHeader header
  2: optional list<i8> payload
}

struct ZebdkNetOb4 {
  1: optional ZebdkHeader header
  2: optional list<i8> payload
}

struct ZebdkViRemoteFrameDecoded {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
  3: optional i32 height
  4: optional i32 width
}

struct Zebb2s {
  1: optional i32 vid
  2: optional i64 cid
  3: optional i64 uid
  4: optional i32 zeb_id
  5: optional i32 source_ip
  6: optional i16 source_port
  7: optional i32 dest_ip
  8: optional i16 dest_port
  9: optional i16 delay
  10: optional i16 jitter100
  11: optional i16 jitter95
  12: optional i16 jitter90
  13: optional i16 lost_ratio
  14: optional i16 lost_ratio2
  15: optional i16 lost_ratio3
  16: optional i64 lts
}

struct WrtcBrowser2Gateway {
  1: optional i32 vid
  2: optional i64 cid
  3: optional i64 uid
  4: optional i32 zeb_id
  5: optional i32 source_ip
  6: optional i16 source_port
  7: optional i32 dest_ip
  8: optional i16 dest_port
  9: optional i16 delay
  10: optional i16 jitter100
  11: optional i16 jitter95
  12: optional i16 jitter90
  13: optional i16 lost_ratio
  14: optional i16 lost_ratio2
  15: optional i16 lost_ratio3
  16: optional i64 lts
}

struct WrtcProfile {
  1: optional ZebdkHeader header
  2: optional i16 framerate
  3: optional i32 bitrate
  4: optional i32 width
  5: optional i32 height
}

struct WrtcPubStream {
  1: optional ZebdkHeader header
  2: optional bool audio
  3: optional bool video
}

struct WrtcUnpubStream {
  1: optional ZebdkHeader header
}

struct WrtcSubStream {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
}

struct WrtcUnsubStream {
  1: optional ZebdkHeader header
  2: optional i64 peerUid
}

struct ReportItem {
  1: i32 uri
  900: optional EncryptedItem encryptedItem
  1000: optional ZebdkCounter zebdkCounter
  1001: optional ZebdkSession zebdkSession
  1002: optional ZebdkUlno zebdkUlno
  1003: optional ZebdkZeb zebdkZeb
  1004: optional ZebdkChan zebdkChan
  1005: optional ZebdkQuit zebdkQuit
  1006: optional ZebdkPeer zebdkPeer
  1007: optional ZebdkViLocalFrame zebdkViLocalFrame
  1008: optional ZebdkViRemoteFrame zebdkViRemoteFrame
  1009: optional ZebdkRating zebdkRating
  1010: optional ZebdkACodec zebdkACodec
  1011: optional ZebdkNetOb zebdkNetOb
  1012: optional ZebdkP2PStartStun zebdkStartStun
  1013: optional ZebdkP2PSendDataBeginning zebdkSendDataBeginning
  1014: optional ZebdkP2PJoinIce zebdkJoinIce
  1015: optional ZebdkP2PSuccStun zebdkSuccStun
  1016: optional ZebdkP2POpen zebdkP2POpen
  1017: optional ZebdkErrorCode zebdkErrorCode
  1018: optional ZebdkP2PSwitch zebdkP2PSwitch
  1019: optional ZebdkP2PStunStat zebdkP2PStunStat
  1020: optional ZebdkNetworkInformation zebdkNetworkInformation
  1021: optional ZebdkNetOb2 zebdkNetOb2
  1022: optional ZebdkNetOb3 zebdkNetOb3
  1023: optional ZebdkNetOb4 zebdkNetOb4
  1024: optional ZebdkViRemoteFrameDecoded zebdkViRemoteFrameDecoded
  2000: optional Zebb2s zebB2s
  2001: optional WrtcBrowser2Gateway wrtcBrowser2Gateway
  2002: optional WrtcProfile wrtcProfile
  2003: optional WrtcPubStream wrtcPubStream
  2004: optional WrtcUnpubStream wrtcUnpubStream
  2005: optional WrtcSubStream wrtcSubStream
  2006: optional WrtcUnsubStream wrtcUnsubStream
}
