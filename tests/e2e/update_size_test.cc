// Updates under the document size limit, against the real server: an
// update whose result would encode over 16 MiB is refused with the error an
// insert of such a document gets, leaves the document as it was, writes
// nothing to the log, and is gone after a kill and a restart too.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

constexpr const char* kTooLarge = "document too large, max 16MB";

// The bytes of every file under `dir`.
uintmax_t BytesUnder(const std::string& dir) {
  uintmax_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// The lengths of the strings in the array "a" of the one document {"k": k}.
std::vector<size_t> PushedLengths(WireClient& client, int k) {
  Reply found = client.Call(kOpQuery, QueryBody("big", "c", R"({"k":)" + std::to_string(k) + "}",
                                                std::nullopt, R"({"n":1,"a":1})"));
  EXPECT_EQ(found.documents.size(), 1u) << found.error;
  std::vector<size_t> lengths;
  if (found.documents.empty()) return lengths;
  // {"_id":…,"a":["xxx…","yyy…"],"n":…}: the runs between quotes after "a".
  const std::string& doc = found.documents[0];
  size_t at = doc.find(R"("a":[)");
  if (at == std::string::npos) return lengths;
  at += 5;
  while (doc[at] == '"') {
    const size_t end = doc.find('"', at + 1);
    lengths.push_back(end - at - 1);
    at = end + 1;
    if (doc[at] == ',') ++at;
  }
  return lengths;
}

std::string Push(size_t length, char fill) {
  return R"({"$push":{"a":")" + std::string(length, fill) + R"("},"$inc":{"n":1}})";
}

TEST(UpdateSizeTest, UpdatesCannotGrowDocumentsPastTheLimit) {
  ServerOptions options;
  // No checkpoint while the test compares the sizes of the files.
  options.extra_config = "[storage]\ncheckpoint_interval = 3600\n";
  ServerProcess server(options);
  server.Start();
  WireClient client(server.Port());
  ASSERT_EQ(client
                .Call(kOpInsert, InsertBody("big", "c",
                                            {R"({"k":1,"a":[],"n":0})", R"({"k":2,"a":[],"n":0})"}))
                .n,
            2);
  for (char fill : {'x', 'y'}) {
    Reply grown =
        client.Call(kOpUpdate, UpdateBody("big", "c", R"({"k":1})", Push(6 * kMiB, fill), false));
    ASSERT_EQ(grown.n, 1) << grown.error;
  }

  const uintmax_t logged = BytesUnder(server.DataDir());
  struct Case {
    const char* filter;
    std::string update;
    bool multi;
  };
  const Case refused[] = {
      {R"({"k":1})", Push(6 * kMiB, 'z'), false},  // 18 MiB by growing
      {R"({"k":1})", Push(6 * kMiB, 'z'), true},
      {R"({"k":2})", R"({"$set":{"b":")" + std::string(17 * kMiB, 'b') + R"("}})", false},
  };
  for (const Case& c : refused) {
    Reply reply = client.Call(kOpUpdate, UpdateBody("big", "c", c.filter, c.update, c.multi));
    EXPECT_EQ(reply.ok, 0) << c.filter;
    EXPECT_EQ(reply.error, kTooLarge) << c.filter;
  }
  EXPECT_EQ(BytesUnder(server.DataDir()), logged);  // nothing written for them
  const std::vector<size_t> two = {6 * kMiB, 6 * kMiB};
  EXPECT_EQ(PushedLengths(client, 1), two);
  EXPECT_TRUE(PushedLengths(client, 2).empty());

  // A change that fits still goes through.
  Reply fits =
      client.Call(kOpUpdate, UpdateBody("big", "c", R"({"k":1})", Push(3 * kMiB, 'w'), false));
  EXPECT_EQ(fits.n, 1) << fits.error;

  server.Kill();
  server.Start();
  WireClient after(server.Port());
  EXPECT_EQ(PushedLengths(after, 1), (std::vector<size_t>{6 * kMiB, 6 * kMiB, 3 * kMiB}));
  EXPECT_TRUE(PushedLengths(after, 2).empty());
  EXPECT_EQ(server.Log().find("apply failed"), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace corvane::e2e
