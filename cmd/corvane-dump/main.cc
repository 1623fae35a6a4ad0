// corvane-dump: writes the documents and index definitions of a server's
// collections into a dump directory that corvane-restore reads back.
//
// Exit status 0 on success, 1 when the dump failed (the message says why;
// what was written so far stays, and a collection without its index file
// was not finished), 2 for a bad option.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/relaxed_json.h"
#include "corvane/tools/dumper.h"
#include "corvane/tools/tool_connection.h"

namespace corvane {
namespace {

constexpr int kFailedStatus = 1;

std::vector<ToolOption> Options() {
  std::vector<ToolOption> table = kConnectionOptions;
  table.push_back({"out", "dir", "directory to write, new or empty (default \"./dump\")"});
  table.push_back({"database", "name", "dump only this database"});
  table.push_back({"collection", "name", "dump only this collection (needs -database)"});
  table.push_back({"filter", "json", "dump only the documents this filter matches"});
  return table;
}

int Main(int argc, char** argv) {
  const std::vector<ToolOption> table = Options();
  int exit_status = 0;
  std::optional<ToolArguments> args =
      ReadToolCommandLine("corvane-dump", table, argc, argv, &exit_status);
  if (!args) return exit_status;

  DumpOptions options;
  options.out_dir = args->Get("out", "./dump");
  if (args->Has("database")) options.database = args->Get("database");
  if (args->Has("collection")) options.collection = args->Get("collection");
  if (args->Has("filter")) options.filter = RelaxedToStrict(args->Get("filter"));

  Result<std::optional<std::string>> password = ToolPassword(*args);
  if (!password.Ok()) {
    std::cerr << "corvane-dump: " << password.GetStatus().Message() << '\n';
    return kFailedStatus;
  }
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Client>> client = ConnectTool(*args, *password);
  if (!client.Ok()) {
    std::cerr << "corvane-dump: " << client.GetStatus().Message() << '\n';
    return kFailedStatus;
  }
  Progress progress(STDERR_FILENO);
  Result<DumpSummary> summary = RunDump(**client, options, progress);
  if (!summary.Ok()) {
    progress.Abandon();
    std::cerr << "corvane-dump: " << summary.GetStatus().Message() << '\n';
    return kFailedStatus;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << fmt::format(
      "corvane-dump: {} documents of {} collection(s) in {} database(s) to {} in {:.2f} s "
      "({}/s)\n",
      GroupedNumber(summary->documents), summary->collections, summary->databases, options.out_dir,
      seconds,
      GroupedNumber(static_cast<int64_t>(static_cast<double>(summary->documents) / seconds)));
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::Main(argc, argv); }
