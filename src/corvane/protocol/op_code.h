// The operation codes carried in a frame's OpCode field.
//
// OpMsg and OpCommandReply are reserved: no request record belongs to them
// and the server answers them as unknown operations.
#pragma once

#include <cstdint>

namespace corvane::protocol {

inline constexpr int32_t OpReply = 1;
inline constexpr int32_t OpMsg = 1000;
inline constexpr int32_t OpUpdate = 2001;
inline constexpr int32_t OpInsert = 2002;
inline constexpr int32_t OpQuery = 2004;
inline constexpr int32_t OpDelete = 2006;
inline constexpr int32_t OpCommand = 2010;
inline constexpr int32_t OpCommandReply = 2011;
inline constexpr int32_t OpCreateIndex = 2012;
inline constexpr int32_t OpDropIndex = 2013;
inline constexpr int32_t OpAggregate = 2014;
inline constexpr int32_t OpBeginTx = 2015;
inline constexpr int32_t OpCommitTx = 2016;
inline constexpr int32_t OpAbortTx = 2017;
inline constexpr int32_t OpAuth = 2018;
inline constexpr int32_t OpStats = 2019;
inline constexpr int32_t OpScan = 2020;  // ScanRequest: a page of a collection in record order

}  // namespace corvane::protocol
