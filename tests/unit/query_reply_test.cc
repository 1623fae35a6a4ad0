// Query replies built from stored documents against the same reply built
// from whole document trees: sort (stable, or the first few for a small
// limit), skip, limit and projection.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/query/projection.h"
#include "corvane/query/sort_spec.h"
#include "corvane/server/server.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::TempDir;

class QueryReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Recover().Ok()); }
  void TearDown() override { (void)server_.Shutdown(); }

  // The reply's documents as a client reads them.
  std::vector<std::string> Call(int32_t op, std::string body) {
    protocol::Message message;
    message.header.op_code = op;
    message.body = std::move(body);
    Result<protocol::ReplyResponse> reply = protocol::DecodeReplyResponse(
        protocol::EncodeReplyResponse(server_.HandleMessage(message, 1)));
    EXPECT_TRUE(reply.Ok() && reply->ok == 1) << (reply.Ok() ? reply->error_message : "");
    return reply.Ok() ? reply->documents.value_or(std::vector<std::string>())
                      : std::vector<std::string>();
  }

  std::vector<std::string> Query(const std::string& sort, int32_t skip, int32_t limit,
                                 const std::string& projection = "") {
    protocol::QueryRequest req;
    req.database = std::string("db");
    req.collection = std::string("c");
    if (!sort.empty()) req.sort = sort;
    if (!projection.empty()) req.projection = projection;
    req.skip = skip;
    req.limit = limit;
    return Call(protocol::kOpQuery, protocol::EncodeQueryRequest(req));
  }

  TempDir dir_;
  Server server_{"127.0.0.1:0", dir_.Path(), "admin", "secret"};
};

// The reply the whole trees give: SortFirst for a limit the query answers
// with a partial sort (skip + limit up to 64), else the stable sort.
std::vector<std::string> Expected(const std::vector<std::string>& all, const std::string& sort_text,
                                  int32_t skip, int32_t limit, const std::string& projection) {
  std::vector<DocumentPtr> docs;
  for (const std::string& text : all) docs.push_back(*ParseJSONDocument(text));
  if (!sort_text.empty()) {
    const SortSpec sort = ParseSortSpec(**ParseJSONDocument(sort_text));
    const size_t wanted = static_cast<size_t>(skip + limit);
    if (limit > 0 && wanted <= 64) {
      sort.SortFirst(docs, wanted);
    } else {
      sort.SortDocuments(docs);
    }
  }
  std::vector<std::string> out;
  for (size_t i = static_cast<size_t>(skip); i < docs.size(); ++i) {
    if (limit > 0 && out.size() == static_cast<size_t>(limit)) break;
    DocumentPtr doc = docs[i];
    if (!projection.empty()) doc = ParseProjection(**ParseJSONDocument(projection))->Apply(*doc);
    out.push_back(*ToJSON(*doc));
  }
  return out;
}

TEST_F(QueryReplyTest, SortedPagedAndProjectedRepliesEqualThoseOfWholeTrees) {
  // Few distinct values, so that ties are common; missing fields, nulls and
  // kinds that do not compare with each other.
  std::mt19937 rng(5);
  const std::vector<std::string> values = {"1", "2", "3", "null", "\"x\"", "\"y\"", "true", "2.5"};
  protocol::InsertRequest insert;
  insert.database = std::string("db");
  insert.collection = std::string("c");
  insert.documents.emplace();
  for (int i = 0; i < 300; ++i) {
    std::string doc = "{\"i\":";
    doc.append(std::to_string(i));
    for (const char* field : {"a", "b"}) {
      if (rng() % 5 == 0) continue;
      doc.append(",\"").append(field).append("\":").append(values[rng() % values.size()]);
    }
    doc.append(",\"n\":{\"d\":").append(values[rng() % values.size()]);
    doc.append("},\"pad\":\"").append(rng() % 40, 'p').append("\"}");
    insert.documents->push_back(doc);
  }
  Call(protocol::kOpInsert, protocol::EncodeInsertRequest(insert));
  const std::vector<std::string> all = Query("", 0, 0);
  ASSERT_EQ(all.size(), 300u);

  const std::vector<std::string> sorts = {
      "", "{\"a\":1}", "{\"a\":-1}", "{\"n.d\":1}", "{\"a\":1,\"b\":-1}", "{\"b\":1,\"i\":1}"};
  for (const std::string& sort : sorts) {
    for (int32_t skip : {0, 3}) {
      for (int32_t limit : {0, 1, 10, 61, 62, 200}) {
        for (const std::string projection : {"", "{\"a\":1,\"n\":1}"}) {
          SCOPED_TRACE(sort + " skip " + std::to_string(skip) + " limit " + std::to_string(limit) +
                       " projection " + projection);
          ASSERT_EQ(Query(sort, skip, limit, projection),
                    Expected(all, sort, skip, limit, projection));
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane
