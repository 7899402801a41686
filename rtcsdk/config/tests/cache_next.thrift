// A later form of the cache document with fields this engine does not know,
// written by the Python peer to show that readers skip them and that a
// rewrite keeps them.
include "cache.thrift"

namespace py cache_next

struct Unknown {
  1: string text
}

struct CacheDocumentNext {
  1: optional map<string, map<string, cache.DnsItem>> dnsList
  2: optional string lastSid
  7: optional list<Unknown> future
  8: optional Unknown single
  9: optional bool seen
  300: optional i64 later
}
