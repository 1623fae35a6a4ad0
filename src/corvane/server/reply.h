// Success replies and the name check shared by the handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/protocol/records.h"

namespace corvane {

// OK 1 with the count and no documents.
inline protocol::ReplyResponse OkReply(int32_t n) {
  protocol::ReplyResponse reply;
  reply.ok = 1;
  reply.n = n;
  return reply;
}

// OK 1 with the count and these documents' JSON texts.
inline protocol::ReplyResponse OkReply(int32_t n, std::vector<std::string> documents) {
  protocol::ReplyResponse reply = OkReply(n);
  reply.documents = std::move(documents);
  return reply;
}

// OK 1 with the count and documents already in wire form.
inline protocol::ReplyResponse OkReply(int32_t n, protocol::RenderedDocuments documents) {
  protocol::ReplyResponse reply = OkReply(n);
  reply.rendered = std::move(documents);
  return reply;
}

// The failure reply in place of one whose frame would be `frame_bytes`
// long, over the frame limit: OK 0, "reply too large: <n> bytes exceeds
// the frame limit; use skip/limit or a projection".
protocol::ReplyResponse ReplyTooLarge(size_t frame_bytes);

// The JSON number of a finite double; 0 for NaN and infinities.
std::string JSONNumber(double d);

// The largest database, collection or index name: the log's length fields
// hold 16 bits.
inline constexpr size_t kMaxNameLength = 65535;

// OK, or "<what> name too long: <n> bytes (max 65535)".
Status CheckName(std::string_view what, std::string_view name);

}  // namespace corvane
