// The engine's persisted cache (one CacheDocument in the cache file) and the
// body of a fetched policy file. Default requiredness = always written.
namespace cpp orvex.rtc.cache
namespace py orvex_cache

// Cached DNS answer of the earlier form; only carried from file to file.
struct DnsItem {
  1: i64 expired
  2: list<i32> ipList
}

// One cached DNS answer: expiry in seconds since 1970 (0 = never), and the
// address literals in the resolver's order.
struct DnsItem2 {
  1: i64 expired
  2: list<string> ipList
}

struct Policy {
  1: i64 expired
  2: optional string params
}

struct CacheDocument {
  1: optional map<string, map<string, DnsItem>> dnsList
  2: optional string lastSid
  3: optional string failedSid
  4: optional Policy policy
  5: optional map<string, map<string, DnsItem2>> dnsList2
}

struct PolicyDocument {
  1: i32 version
  2: optional string params
}
