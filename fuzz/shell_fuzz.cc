// The shell's line handling: command lines through the whole loop (line
// reading, trimming, top-level commands and collection method calls) with
// a fake client, and the argument readers on every line.
//
// The first input byte chooses which client calls fail: call n fails when
// bit n % 8 is set. The rest is the shell's input. The fake client answers
// with the last document the shell sent it (a filter, a document, command
// arguments), so replies of any shape reach the printers.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/json/relaxed_json.h"
#include "corvane/json/value_text.h"
#include "corvane/shell/arguments.h"
#include "corvane/shell/line_reader.h"
#include "corvane/shell/repl.h"
#include "corvane/shell/shell_client.h"
#include "corvane/shell/text.h"
#include "fuzz_check.h"

using namespace corvane;

namespace {

// Fake client: each counted call remembers the document it was given and succeeds or fails by the
// failure mask, so both the shell's error paths and its reply printers are reached. Replies are
// built from last_, the most recent non-null document sent.
class EchoClient : public ShellClient {
 public:
  // failures is the input's first byte; bit k set fails every call whose count is k modulo 8. For
  // example, 0x05 fails calls 0, 2, 8, 10, 16 and so on.
  explicit EchoClient(uint8_t failures) : failures_(failures) {}

  // Connect, Close and Ping never go through Call, so they never fail and never shift which later
  // calls fail.
  Status Connect() override { return Status::OK(); }
  Status Close() override { return Status::OK(); }
  Status Ping() override { return Status::OK(); }

  Result<QueryResult> Query(std::string_view, std::string_view, const DocumentPtr& filter,
                            const FindOptions&) override {
    CORVANE_RETURN_IF_ERROR(Call(filter));
    return Found();
  }
  Result<int32_t> Insert(std::string_view, std::string_view,
                         const std::vector<DocumentPtr>& documents) override {
    // Every inserted document is remembered before Call, so the batch's last one becomes the next
    // echo. Call(nullptr) leaves it in place because Remember ignores null.
    for (const DocumentPtr& doc : documents) Remember(doc);
    CORVANE_RETURN_IF_ERROR(Call(nullptr));
    return static_cast<int32_t>(documents.size());
  }
  Result<int32_t> Update(std::string_view, std::string_view, const DocumentPtr& filter,
                         const DocumentPtr& update, bool) override {
    // The filter is remembered first and the update second, so the update is what a later call
    // echoes.
    Remember(filter);
    CORVANE_RETURN_IF_ERROR(Call(update));
    return 1;
  }
  Result<int32_t> Delete(std::string_view, std::string_view, const DocumentPtr& filter,
                         bool) override {
    CORVANE_RETURN_IF_ERROR(Call(filter));
    return 1;
  }
  Result<CommandResult> SendCommand(std::string_view, std::string_view,
                                    const DocumentPtr& args) override {
    CORVANE_RETURN_IF_ERROR(Call(nullptr));
    // The reply carries the document from the previous calls, read before args is remembered. A
    // first command therefore gets no data.
    CommandResult reply{true, std::nullopt};
    if (last_ != nullptr) reply.data = DocumentString(*last_);
    Remember(args);
    return reply;
  }
  Status CreateIndex(std::string_view, std::string_view, std::string_view, const DocumentPtr& keys,
                     bool) override {
    return Call(keys);
  }
  Status DropIndex(std::string_view, std::string_view, std::string_view) override {
    return Call(nullptr);
  }
  Result<QueryResult> Aggregate(std::string_view, std::string_view,
                                const ArrayPtr& pipeline) override {
    CORVANE_RETURN_IF_ERROR(Call(nullptr));
    // The count is the number of stages, while documents keeps only the stages that are documents,
    // so the two can disagree.
    QueryResult found{static_cast<int32_t>(pipeline->Len()), {}};
    for (const Value& stage : pipeline->Elements()) {
      if (stage.IsDocument()) found.documents.push_back(stage.AsDocument());
    }
    return found;
  }
  Result<uint64_t> BeginTransaction(std::string_view) override {
    CORVANE_RETURN_IF_ERROR(Call(nullptr));
    // Ids start at 1 and grow by one per successful begin; a failed begin uses no id.
    return ++tx_;
  }
  Status CommitTransaction(std::string_view, uint64_t) override { return Call(nullptr); }
  Status AbortTransaction(std::string_view, uint64_t) override { return Call(nullptr); }
  Result<DocumentPtr> Authenticate(std::string_view, std::string_view) override {
    CORVANE_RETURN_IF_ERROR(Call(nullptr));
    // With nothing remembered yet, Last hands back a fresh empty document, so the result is never
    // null.
    return Last();
  }
  Result<DocumentPtr> GetStats() override {
    CORVANE_RETURN_IF_ERROR(Call(nullptr));
    return Last();
  }

 private:
  Status Call(const DocumentPtr& sent) {
    Remember(sent);
    // calls_ grows on failed calls as well, so the failure pattern repeats every eight calls.
    if (failures_ & (1u << (calls_++ % 8))) return Status::Error("server error: scripted failure");
    return Status::OK();
  }
  void Remember(const DocumentPtr& doc) {
    if (doc != nullptr) last_ = doc;
  }
  DocumentPtr Last() const { return last_ != nullptr ? last_ : DocumentValue::Make(); }
  QueryResult Found() const {
    // An empty result while nothing has been sent; afterwards a count of 1 and the last document
    // sent.
    if (last_ == nullptr) return {};
    return QueryResult{1, {last_}};
  }

  const uint8_t failures_;
  unsigned calls_ = 0;
  uint64_t tx_ = 0;
  DocumentPtr last_;
};

void CheckArgumentReaders(std::string_view line) {
  std::string out;
  DocumentPtr args = ParseFindArgs(line, &out);
  // GetArg is probed with names that may be absent, including the empty name, on whatever
  // ParseFindArgs returned.
  for (std::string_view name : {"filter", "update", "keys", "", "_0"}) (void)GetArg(args, name);
  CallArguments call = ParseCallArgs(line, &out);
  // A malformed call must leave both objects null.
  FUZZ_CHECK(!call.malformed || (call.first == nullptr && call.second == nullptr),
             "malformed arguments read");
  FUZZ_CHECK(call.second == nullptr || call.first != nullptr, "second object without a first");
  // Strict JSON passes through the relaxed reading unchanged.
  if (ParseJSONDocument(line).Ok()) {
    FUZZ_CHECK(RelaxedToStrict(line) == line, "strict JSON changed by the relaxed reading");
  }
  (void)ExtractCreateName(line);
  if (auto auth = ParseAuthArgs(line)) {
    // ParseAuthArgs yields either nothing or two non-empty pieces.
    FUZZ_CHECK(!auth->first.empty() && !auth->second.empty(), "empty auth piece");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no options byte; everything after byte 0 is shell input.
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string_view rest = input;
  // Each trimmed line, empty ones included, goes through the argument readers. A final line
  // without a newline is included, while a trailing newline adds no empty line.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    CheckArgumentReaders(TrimSpace(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  EchoClient client(data[0]);
  // The same text then drives the whole shell loop. The prompts and output are collected but never
  // inspected.
  std::istringstream in(input);
  std::ostringstream prompts, out, err;
  StreamLineReader reader(in, prompts);
  RunShell(&client, "127.0.0.1:8080", &reader, out, err);
  return 0;
}
