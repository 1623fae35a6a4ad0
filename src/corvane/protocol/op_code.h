// The operation codes carried in a frame's OpCode field.
//
// kOpMsg and kOpCommandReply are reserved: no request record belongs to them
// and the server answers them as unknown operations.
#pragma once

#include <cstdint>

namespace corvane::protocol {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpMsg = 1000;
inline constexpr int32_t kOpUpdate = 2001;
inline constexpr int32_t kOpInsert = 2002;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpDelete = 2006;
inline constexpr int32_t kOpCommand = 2010;
inline constexpr int32_t kOpCommandReply = 2011;
inline constexpr int32_t kOpCreateIndex = 2012;
inline constexpr int32_t kOpDropIndex = 2013;
inline constexpr int32_t kOpAggregate = 2014;
inline constexpr int32_t kOpBeginTx = 2015;
inline constexpr int32_t kOpCommitTx = 2016;
inline constexpr int32_t kOpAbortTx = 2017;
inline constexpr int32_t kOpAuth = 2018;
inline constexpr int32_t kOpStats = 2019;
inline constexpr int32_t kOpScan = 2020;  // ScanRequest: a page of a collection in record order

}  // namespace corvane::protocol
