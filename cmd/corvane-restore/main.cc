// corvane-restore: reads a dump directory written by corvane-dump back into
// a server: collections, documents and indexes.
//
// Documents whose _id a collection already holds are passed over, counted
// and reported, never overwritten; -drop replaces each restored collection
// instead. Exit status 0 on success (documents passed over included), 1
// when the restore failed (what was inserted so far stays), 2 for a bad
// option.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/tools/restorer.h"
#include "corvane/tools/tool_connection.h"

namespace corvane {
namespace {

// Reads the restore options from the command line, rejects a bad -parallel, gets the password, and
// hands RunRestore a function that opens a new tool connection each time it is called, so the
// restorer decides how many connections to open. After a successful restore, each note in the
// summary goes to standard error before the totals line.
constexpr int kFailedStatus = 1;
constexpr int kBadOptionStatus = 2;

std::vector<ToolOption> Options() {
  std::vector<ToolOption> table = kConnectionOptions;
  table.push_back({"dir", "dir", "dump directory to read (default \"./dump\")"});
  table.push_back({"database", "name", "restore only this database"});
  table.push_back({"collection", "name", "restore only this collection (needs -database)"});
  table.push_back({"drop", "", "drop each collection before restoring it"});
  table.push_back({"parallel", "n", "insert over this many connections at once (default 4)"});
  return table;
}

int Main(int argc, char** argv) {
  const std::vector<ToolOption> table = Options();
  int exit_status = 0;
  std::optional<ToolArguments> args =
      ReadToolCommandLine("corvane-restore", table, argc, argv, &exit_status);
  if (!args) return exit_status;

  RestoreOptions options;
  options.dir = args->Get("dir", "./dump");
  if (args->Has("database")) options.database = args->Get("database");
  if (args->Has("collection")) options.collection = args->Get("collection");
  // -drop takes no value: being present is enough to turn it on.
  options.drop = args->Has("drop");
  if (args->Has("parallel")) {
    const std::string n = args->Get("parallel");
    // -parallel must be one or two decimal digits and at least 1, so an empty value, "0", "00",
    // "+4" or "100" is refused; the digit check also means std::stoi below cannot throw.
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(n) < 1) {
      std::cerr << "corvane-restore: -parallel wants a number from 1 to 99\n"
                << ToolUsage("corvane-restore [options]", table);
      return kBadOptionStatus;
    }
    options.connections = std::stoi(n);
  }

  Result<std::optional<std::string>> password = ToolPassword(*args);
  if (!password.Ok()) {
    std::cerr << "corvane-restore: " << password.GetStatus().Message() << '\n';
    return kFailedStatus;
  }
  // The clock starts before any connection is made, so the elapsed time includes connecting.
  const auto start = std::chrono::steady_clock::now();
  Progress progress(STDERR_FILENO);
  // The lambda captures args and password by reference; both live in Main's frame for the whole
  // RunRestore call.
  Result<RestoreSummary> summary =
      RunRestore([&args, &password] { return ConnectTool(*args, *password); }, options, progress);
  if (!summary.Ok()) {
    progress.Abandon();
    std::cerr << "corvane-restore: " << summary.GetStatus().Message() << '\n';
    return kFailedStatus;
  }
  for (const std::string& note : summary->notes) std::cerr << "corvane-restore: " << note << '\n';
  // The rate counts documents inserted plus those passed over as already present, since both were
  // read from the dump: 900 inserted and 100 present in 2 s gives 500/s.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << fmt::format(
      "corvane-restore: {} documents ({} already present) and {} index(es) into {} "
      "collection(s) in {} database(s) from {} in {:.2f} s ({}/s)\n",
      GroupedNumber(summary->documents), GroupedNumber(summary->present), summary->indexes,
      summary->collections, summary->databases, options.dir, seconds,
      GroupedNumber(static_cast<int64_t>(
          static_cast<double>(summary->documents + summary->present) / seconds)));
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::Main(argc, argv); }
