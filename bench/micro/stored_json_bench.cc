// Rendering a reply of stored documents: decoding each stored form into a
// tree and writing the tree, against writing straight from the stored form.
// Each iteration renders a reply of kReplyDocuments distinct documents into
// one reused buffer, as a query reply does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvane/engine/stored_form.h"
#include "corvane/engine/stored_json.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

namespace corvane {
namespace {

constexpr int kReplyDocuments = 1000;

// The load tool's document shape, as a client sends it (numbers are doubles).
std::string DocumentJSON(int i) {
  char id[25];
  std::snprintf(id, sizeof(id), "65a1f0c2e4b0a1b2%08x", i);
  return std::string(R"({"_id":{"$oid":")") + id + R"("},"name":"user)" + std::to_string(i) +
         R"(","age":)" + std::to_string(i % 100) + R"(,"city":"city)" + std::to_string(i % 50) +
         R"(","score":)" + std::to_string(i % 1000) + R"(.5,"tags":["t)" + std::to_string(i % 7) +
         R"(","t)" + std::to_string(i % 11) + R"("],"active":)" + (i % 2 ? "true" : "false") +
         R"(,"address":{"zip":")" + std::to_string(10000 + i % 90000) +
         R"(","street":"about twenty chars..")" + "}}";
}

std::vector<std::string> StoredReply() {
  std::vector<std::string> stored(kReplyDocuments);
  for (int i = 0; i < kReplyDocuments; ++i) {
    AppendStoredForm(**ParseJSONDocument(DocumentJSON(12345 + i)), &stored[i]);
  }
  return stored;
}

void Report(benchmark::State& state, const std::string& reply) {
  state.SetItemsProcessed(state.iterations() * kReplyDocuments);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_DecodeThenAppendJSON(benchmark::State& state) {
  const std::vector<std::string> stored = StoredReply();
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    for (const std::string& doc : stored) {
      Status status = AppendJSON(*DecodeStoredForm(doc), &reply, JSONDateForm::kReply);
      benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(reply.data());
  }
  Report(state, reply);
}
BENCHMARK(BM_DecodeThenAppendJSON);

void BM_AppendReplyJSONFromStored(benchmark::State& state) {
  const std::vector<std::string> stored = StoredReply();
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    for (const std::string& doc : stored) {
      Status status = AppendReplyJSONFromStored(doc, &reply);
      benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(reply.data());
  }
  Report(state, reply);
}
BENCHMARK(BM_AppendReplyJSONFromStored);

// For reference: writing trees that are already built, the path before
// documents were kept in their stored form.
void BM_AppendJSONFromTree(benchmark::State& state) {
  std::vector<DocumentPtr> trees;
  for (const std::string& doc : StoredReply()) trees.push_back(DecodeStoredForm(doc));
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    for (const DocumentPtr& doc : trees) {
      Status status = AppendJSON(*doc, &reply, JSONDateForm::kReply);
      benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(reply.data());
  }
  Report(state, reply);
}
BENCHMARK(BM_AppendJSONFromTree);

}  // namespace
}  // namespace corvane
