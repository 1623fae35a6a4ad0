// The index-backed matching of server/matching.h must give exactly the
// records a full scan gives, whatever the filter and the data.
#include "corvane/server/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvane/server/doc_json.h"

namespace corvane {
namespace {

// Values of mixed kinds that compare and collide in interesting ways:
// integers and doubles of equal magnitude, -0, null, strings, booleans,
// arrays, documents, identifiers and dates.
const std::vector<std::string> kValues = {
    "0", "1", "2", "3", "-1", "1.0", "2.5", "-0.0", "0.0", "1e300", "null", "true", "false",
    "\"\"", "\"a\"", "\"b\"", "\"1\"", "[]", "[1]", "[1,2]", "{}", "{\"x\":1}",
    "{\"$oid\":\"65a0000000000000000000aa\"}", "{\"$date\":\"2024-01-02T03:04:05Z\"}"};

const std::vector<std::string> kFields = {"a", "b", "c", "d"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string AnyValue() { return kValues[Pick(kValues.size())]; }

  // A document where each field is missing a third of the time.
  std::string Document() {
    std::string json = "{";
    for (const std::string& field : kFields) {
      if (Pick(3) == 0) continue;
      if (json.size() > 1) json += ',';
      json += "\"" + field + "\":" + AnyValue();
    }
    return json + "}";
  }

  // A conjunction of a few predicates, sometimes with a condition no index
  // answers, sometimes on a nested path.
  std::string Filter() {
    static const std::vector<std::string> kOps = {"$eq", "$gt", "$gte", "$lt", "$lte", "$in",
                                                  "$ne", "plain"};
    std::string json = "{";
    std::set<std::string> used;
    const size_t terms = 1 + Pick(3);
    for (size_t t = 0; t < terms; ++t) {
      std::string field = kFields[Pick(kFields.size())];
      if (Pick(10) == 0) field += ".x";
      if (!used.insert(field).second) continue;
      if (json.size() > 1) json += ',';
      json += "\"" + field + "\":" + Condition(kOps[Pick(kOps.size())]);
    }
    if (Pick(5) == 0) json += std::string(json.size() > 1 ? "," : "") + "\"$or\":[{\"b\":1},{\"c\":null}]";
    return json + "}";
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Condition(const std::string& op) {
    if (op == "plain") {
      // A plain document would read as a document of operators.
      std::string value = AnyValue();
      return value == "{}" || value == "{\"x\":1}" ? "{\"$eq\":" + value + "}" : value;
    }
    if (op == "$in") {
      std::string list = "[";
      for (size_t i = 0, n = Pick(4); i < n; ++i) {
        if (i > 0) list += ',';
        list += AnyValue();
      }
      return "{\"$in\":" + list + "]}";
    }
    std::string json = "{\"" + op + "\":" + AnyValue();
    // A second bound on the same field half of the time.
    if ((op == "$gt" || op == "$gte") && Pick(2) == 0) {
      json += ",\"$lte\":";
      json += AnyValue();
    }
    return json + "}";
  }

  std::mt19937 rng_;
};

std::set<ObjectID> IDs(const std::vector<DocumentRef>& records) {
  std::set<ObjectID> ids;
  for (const DocumentRef& r : records) {
    EXPECT_TRUE(ids.insert(r->ID).second) << "record returned twice";
  }
  return ids;
}

DocumentPtr Parse(const std::string& json) {
  Result<DocumentPtr> doc = JSONToDocValue(json);
  EXPECT_TRUE(doc.ok()) << json;
  return *doc;
}

// Collections with different index layouts: single fields, a tree over
// several fields, and one over a field that is also indexed alone.
struct Layout {
  const char* name;
  std::vector<std::vector<std::string>> indexes;
};

TEST(IndexMatchingTest, IndexAnswersEqualFullScanOnRandomFilters) {
  const std::vector<Layout> layouts = {
      {"single fields", {{"a"}, {"b"}, {"c"}}},
      {"one tree over two fields", {{"a", "b"}}},
      {"overlapping trees", {{"a"}, {"a", "c"}, {"b", "c", "d"}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Generator gen(42);
    Collection coll("c", "db", {});
    for (size_t i = 0; i < layout.indexes.size(); ++i) {
      auto spec = DocumentValue::Make();
      for (const std::string& field : layout.indexes[i]) spec->Put(field, Value::Double(1));
      std::string name = "i";
      name += std::to_string(i);
      ASSERT_TRUE(coll.CreateIndex(name, *spec, false).ok());
    }
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse(gen.Document()))).ok());
    }
    int answered_by_index = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string text = gen.Filter();
      Result<Filter> filter = CompileFilter(*Parse(text));
      ASSERT_TRUE(filter.ok()) << text;
      std::set<ObjectID> scanned = IDs(coll.FindDocuments(
          [&](const Document& r) { return filter->Matches(*r.Data); }));
      if (std::optional<std::vector<DocumentRef>> indexed = FindMatchingByIndex(coll, *filter)) {
        ++answered_by_index;
        ASSERT_EQ(IDs(*indexed), scanned) << text;
      }
      ASSERT_EQ(IDs(FindMatchingRecords(coll, &*filter)), scanned) << text;
    }
    // The generator must reach the index paths often enough to prove them.
    EXPECT_GT(answered_by_index, 1000);
  }
}

TEST(IndexMatchingTest, FallsBackToTheScanWhereAnIndexCannotAnswer) {
  Collection coll("c", "db", {});
  auto spec = DocumentValue::Make();
  spec->Put("a", Value::Double(1));
  ASSERT_TRUE(coll.CreateIndex("a_1", *spec, false).ok());
  ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse("{\"b\":1}"))).ok());
  ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse("{\"a\":null}"))).ok());
  ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse("{\"a\":{\"x\":1}}"))).ok());
  for (const char* text : {"{\"a\":null}", "{\"a\":{\"$ne\":1}}", "{\"a.x\":1}", "{\"b\":1}",
                           "{\"$or\":[{\"a\":1},{\"b\":1}]}"}) {
    Result<Filter> filter = CompileFilter(*Parse(text));
    ASSERT_TRUE(filter.ok());
    EXPECT_FALSE(FindMatchingByIndex(coll, *filter).has_value()) << text;
  }
  // Equality with null holds for the missing field as well as for null.
  Result<Filter> null_filter = CompileFilter(*Parse("{\"a\":null}"));
  EXPECT_EQ(FindMatchingRecords(coll, &*null_filter).size(), 2u);
}

}  // namespace
}  // namespace corvane
