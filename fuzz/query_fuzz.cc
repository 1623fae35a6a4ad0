// The query language applied to documents: filters, update operators,
// projections, sort specifications and aggregation pipelines.
//
// The input is lines of JSON: a filter, an update, a pipeline, a projection
// and a sort document, then up to kMaxDocuments documents. A line that does
// not read is skipped, so every part stays reachable under mutation.
// Checked besides the absence of crashes: compile errors are the documented
// ones, Apply never fails on document content, and nothing but Apply on its
// own copy changes a document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/encode/encoder.h"
#include "corvane/json/document_json.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/json/value_text.h"
#include "corvane/query/filter.h"
#include "corvane/query/pipeline.h"
#include "corvane/query/projection.h"
#include "corvane/query/sort_spec.h"
#include "corvane/query/update_operator.h"
#include "corvane/storage/log_json.h"
#include "fuzz_check.h"
#include "split_lines.h"

using namespace corvane;

namespace {

constexpr size_t kMaxDocuments = 16;

DocumentPtr ReadDocument(const std::vector<std::string_view>& lines, size_t i) {
  if (i >= lines.size()) return nullptr;
  Result<DocumentPtr> doc = JSONToDocValue(lines[i]);
  return doc.Ok() ? *doc : nullptr;
}

// Documents leave the server as JSON and enter data files encoded; both
// must cope with whatever an operator produced.
void Render(const DocumentValue& doc) {
  (void)DocumentString(doc);
  (void)DocValueToLogJSON(doc);
  Result<std::string> encoded = Encode(doc);
  if (!encoded.Ok()) {
    FUZZ_CHECK(
        encoded.GetStatus().Is(kErrTooDeeplyNested) || encoded.GetStatus().Is(kErrDocumentTooLarge),
        encoded.GetStatus().Message().c_str());
  }
}

void CheckFilter(const DocumentValue& spec, const std::vector<DocumentPtr>& docs) {
  Result<Filter> filter = CompileFilter(spec);
  if (!filter.Ok()) {
    FUZZ_CHECK(filter.GetStatus().Is(kErrInvalidOperator), filter.GetStatus().Message().c_str());
    return;
  }
  (void)filter->ConjunctivePredicates();
  for (const DocumentPtr& doc : docs) (void)filter->Matches(*doc);
}

void CheckUpdate(const DocumentValue& spec, const std::vector<DocumentPtr>& docs) {
  Result<std::unique_ptr<UpdateOperator>> update = UpdateCompiler(spec);
  if (!update.Ok()) return;
  for (const DocumentPtr& doc : docs) {
    DocumentPtr copy = doc->Clone();
    Status applied = (*update)->Apply(*copy);
    FUZZ_CHECK(applied.Ok(), applied.Message().c_str());
    Render(*copy);
  }
}

void CheckProjection(const DocumentValue& spec, const std::vector<DocumentPtr>& docs) {
  Result<Projection> projection = ParseProjection(spec);
  if (!projection.Ok()) {
    FUZZ_CHECK(projection.GetStatus().Is(kErrInvalidProjection),
               projection.GetStatus().Message().c_str());
    return;
  }
  for (const DocumentPtr& doc : docs) Render(*projection->Apply(*doc));
}

void CheckSort(const DocumentValue& spec, const std::vector<DocumentPtr>& docs) {
  for (auto nulls : {SortSpec::NullOrder::kBeforeValues, SortSpec::NullOrder::kUnordered}) {
    SortSpec sort = ParseSortSpec(spec, nulls);
    std::vector<DocumentPtr> sorted = docs;
    sort.SortDocuments(sorted);
    std::vector<DocumentPtr> expected = docs, got = sorted;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    FUZZ_CHECK(expected == got, "sort is not a permutation");
  }
}

void CheckPipeline(const ArrayValue& stages, const std::vector<DocumentPtr>& docs) {
  Result<Pipeline> pipeline = CompilePipeline(stages);
  if (!pipeline.Ok()) return;
  Result<std::vector<DocumentPtr>> out = pipeline->Execute(docs);
  if (!out.Ok()) return;
  for (const DocumentPtr& doc : *out) {
    FUZZ_CHECK(doc != nullptr, "null document from a pipeline");
    Render(*doc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> lines =
      SplitLines(std::string_view(reinterpret_cast<const char*>(data), size));

  std::vector<DocumentPtr> docs;
  for (size_t i = 5; i < lines.size() && docs.size() < kMaxDocuments; ++i) {
    if (DocumentPtr doc = ReadDocument(lines, i)) docs.push_back(std::move(doc));
  }
  std::vector<DocumentPtr> originals;
  for (const DocumentPtr& doc : docs) originals.push_back(doc->Clone());

  if (DocumentPtr spec = ReadDocument(lines, 0)) CheckFilter(*spec, docs);
  if (DocumentPtr spec = ReadDocument(lines, 1)) CheckUpdate(*spec, docs);
  if (lines.size() > 2) {
    Result<Value> stages = ParseJSON(lines[2]);
    if (stages.Ok() && stages->IsArray()) CheckPipeline(*stages->AsArray(), docs);
  }
  if (DocumentPtr spec = ReadDocument(lines, 3)) CheckProjection(*spec, docs);
  if (DocumentPtr spec = ReadDocument(lines, 4)) CheckSort(*spec, docs);

  for (size_t i = 0; i < docs.size(); ++i) {
    FUZZ_CHECK(docs[i]->Equals(*originals[i]), "a document given to the query code changed");
  }
  return 0;
}
