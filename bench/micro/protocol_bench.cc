// Request decoding and reply encoding, the per-request protocol cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvane/protocol/records.h"

namespace corvane::protocol {
namespace {

// Builds `count` JSON texts that differ only in the age and name numbers, so a request or reply
// body grows about linearly with `count`; the same list serves inserts and replies.
std::vector<std::string> Documents(int count) {
  std::vector<std::string> docs;
  for (int i = 0; i < count; ++i) {
    docs.push_back(R"({"_id":{"$oid":"65f0a1b2c3d4e5f601234567"},"age":)" + std::to_string(i) +
                   R"(,"city":"Lisbon","name":"user )" + std::to_string(i) +
                   R"(","tags":["a","b","c"],"score":12.75})");
  }
  return docs;
}

void BM_DecodeSmallQuery(benchmark::State& state) {
  QueryRequest q{"shop", "orders", R"({"status":"open"})", R"({"at":-1})", std::nullopt, 0, 20};
  // Encoded once before the loop, so only DecodeQueryRequest is timed; bytes processed counts the
  // encoded body once per iteration.
  std::string body = EncodeQueryRequest(q);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeQueryRequest(body));
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_DecodeSmallQuery);

void BM_DecodeInsert(benchmark::State& state) {
  // There are state.range(0) documents per request (1, 1000 or 100000), from one small body up to
  // a large batch.
  InsertRequest ins{"shop", "users", Documents(static_cast<int>(state.range(0)))};
  std::string body = EncodeInsertRequest(ins);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeInsertRequest(body));
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_DecodeInsert)->Arg(1)->Arg(1000)->Arg(100000);

void BM_EncodeReply(benchmark::State& state) {
  ReplyResponse reply;
  reply.ok = 1;
  reply.documents = Documents(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = EncodeReplyResponse(reply);
    // Sizes are summed as each body is produced rather than multiplied afterwards; since the reply
    // is the same every iteration, the total equals the iterations times one body's size.
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeReply)->Arg(1)->Arg(1000)->Arg(100000);

// What a client does with each reply of many documents.
void BM_DecodeReply(benchmark::State& state) {
  ReplyResponse reply;
  reply.ok = 1;
  reply.documents = Documents(static_cast<int>(state.range(0)));
  // It is const and encoded once, so each iteration decodes the identical bytes.
  const std::string body = EncodeReplyResponse(reply);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeReplyResponse(body));
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_DecodeReply)->Arg(1)->Arg(2000);

}  // namespace
}  // namespace corvane::protocol
