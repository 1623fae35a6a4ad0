// Runs arbitrary bytes as shell command lines against a client that accepts
// everything: the command splitting, the argument syntax (positional and
// JSON forms, numbers, names, auth) and the printing of replies.
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/shell/session.h"
#include "corvane/shell/text.h"

namespace corvane {
namespace {

// Answers every request with success and one small document.
class AcceptingClient : public ShellClient {
 public:
  Status Connect() override { return Status::OK(); }
  Status Close() override { return Status::OK(); }
  Status Ping() override { return Status::OK(); }
  Result<QueryResult> Query(std::string_view, std::string_view, const DocumentPtr& f) override {
    return QueryResult{1, {f ? f : DocumentValue::Make()}};
  }
  Result<int32_t> Insert(std::string_view, std::string_view,
                         const std::vector<DocumentPtr>& docs) override {
    return static_cast<int32_t>(docs.size());
  }
  Result<int32_t> Update(std::string_view, std::string_view, const DocumentPtr&,
                         const DocumentPtr&, bool) override {
    return 1;
  }
  Result<int32_t> Delete(std::string_view, std::string_view, const DocumentPtr&, bool) override {
    return 1;
  }
  Result<CommandResult> SendCommand(std::string_view, std::string_view,
                                    const DocumentPtr&) override {
    return CommandResult{true, R"({"databases":["a"],"collections":["b"],"indexes":[]})"};
  }
  Status CreateIndex(std::string_view, std::string_view, std::string_view, const DocumentPtr&,
                     bool) override {
    return Status::OK();
  }
  Status DropIndex(std::string_view, std::string_view, std::string_view) override {
    return Status::OK();
  }
  Result<QueryResult> Aggregate(std::string_view, std::string_view, const ArrayPtr&) override {
    return QueryResult{0, {}};
  }
  Result<uint64_t> BeginTransaction(std::string_view) override { return uint64_t{1}; }
  Status CommitTransaction(std::string_view, uint64_t) override { return Status::OK(); }
  Status AbortTransaction(std::string_view, uint64_t) override { return Status::OK(); }
  Result<DocumentPtr> Authenticate(std::string_view, std::string_view) override {
    return DocumentValue::Make();
  }
  Result<DocumentPtr> GetStats() override { return DocumentValue::Make(); }
};

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::AcceptingClient client;
  corvane::Session session(&client);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out;
  // One command per line, as the shell loop runs them.
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = corvane::TrimSpace(input.substr(start, end - start));
    if (!line.empty()) session.ProcessCommand(line, &out);
    start = end + 1;
  }
  return 0;
}
