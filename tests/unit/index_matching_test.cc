// The index-backed matching of engine/matching.h must give exactly the
// records a full scan gives, whatever the filter and the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvane/engine/matching.h"
#include "corvane/json/document_json.h"
#include "corvane/json/value_text.h"

namespace corvane {
namespace {

// Values of mixed kinds that compare and collide in interesting ways:
// integers and doubles of equal magnitude, -0, null, strings, booleans,
// arrays, documents, identifiers and dates.
const std::vector<std::string> kValues = {"0",
                                          "1",
                                          "2",
                                          "3",
                                          "-1",
                                          "1.0",
                                          "2.5",
                                          "-0.0",
                                          "0.0",
                                          "1e300",
                                          "5000000000",
                                          "null",
                                          "true",
                                          "false",
                                          "\"\"",
                                          "\"a\"",
                                          "\"b\"",
                                          "\"1\"",
                                          "[]",
                                          "[1]",
                                          "[1,2]",
                                          "{}",
                                          "{\"x\":1}",
                                          "{\"$oid\":\"65a0000000000000000000aa\"}",
                                          "{\"$date\":\"2024-01-02T03:04:05Z\"}"};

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

  // A filter that bounds `field`, sometimes on one side only, sometimes
  // with further conditions on other fields or a second bound on `field`.
  std::string RangeFilter(const std::string& field) {
    static const std::vector<std::string> kLower = {"$gt", "$gte"};
    static const std::vector<std::string> kUpper = {"$lt", "$lte"};
    std::string bounds;
    const size_t shape = Pick(3);
    if (shape != 1) bounds += "\"" + kLower[Pick(2)] + "\":" + AnyValue();
    if (shape != 0) {
      if (!bounds.empty()) bounds += ',';
      bounds += "\"" + kUpper[Pick(2)] + "\":" + AnyValue();
    }
    std::string json = "{\"" + field + "\":{" + bounds + "}";
    if (Pick(3) == 0) {
      std::string other = kFields[Pick(kFields.size())];
      if (other != field) json += ",\"" + other + "\":" + Condition(Pick(2) == 0 ? "$ne" : "$gte");
    }
    if (Pick(8) == 0) json += ",\"$or\":[{\"b\":1},{\"c\":null}]";
    return json + "}";
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // A conjunction of a few predicates, sometimes with a condition no index
  // answers, sometimes on a nested path.
  std::string Filter() {
    static const std::vector<std::string> kOps = {"$eq",  "$gt", "$gte", "$lt",
                                                  "$lte", "$in", "$ne",  "plain"};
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
    if (Pick(5) == 0)
      json += std::string(json.size() > 1 ? "," : "") + "\"$or\":[{\"b\":1},{\"c\":null}]";
    return json + "}";
  }

 private:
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
    EXPECT_TRUE(ids.insert(r->id).second) << "record returned twice";
  }
  return ids;
}

std::set<ObjectID> IDs(const std::vector<Collection::StoredRecord>& records) {
  std::set<ObjectID> ids;
  for (const Collection::StoredRecord& r : records) {
    EXPECT_TRUE(ids.insert(r.id).second) << "record returned twice";
  }
  return ids;
}

DocumentPtr Parse(const std::string& json) {
  Result<DocumentPtr> doc = JSONToDocValue(json);
  EXPECT_TRUE(doc.Ok()) << json;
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
      ASSERT_TRUE(coll.CreateIndex(name, *spec, false).Ok());
    }
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse(gen.Document()))).Ok());
    }
    int answered_by_index = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string text = gen.Filter();
      Result<Filter> filter = CompileFilter(*Parse(text));
      ASSERT_TRUE(filter.Ok()) << text;
      std::set<ObjectID> scanned =
          IDs(coll.FindDocuments([&](const Document& r) { return filter->Matches(*r.data); }));
      if (auto indexed = FindMatchingByIndex(coll, *filter)) {
        ++answered_by_index;
        ASSERT_EQ(IDs(*indexed), scanned) << text;
      }
      ASSERT_EQ(IDs(FindMatchingRecords(coll, &*filter)), scanned) << text;
    }
    // The generator must reach the index paths often enough to prove them.
    EXPECT_GT(answered_by_index, 1000);
  }
}

std::vector<DocumentPtr> ScanAndSort(const Collection& coll, const Filter& filter,
                                     const SortSpec& sort) {
  std::vector<DocumentPtr> docs;
  for (const DocumentRef& r : coll.FindDocuments()) {
    if (filter.Matches(*r->data)) docs.push_back(r->data);
  }
  sort.SortDocuments(docs);
  return docs;
}

// A collection of random documents with single-field indexes on "a", "b"
// and "c" and a tree over "c" and "d". With `irregular`, some values of "a"
// are integers or NaN, which the tree files in an order the sort does not
// follow everywhere.
void FillForSorting(Collection& coll, Generator& gen, bool irregular) {
  for (const char* field : {"a", "b", "c"}) {
    auto spec = DocumentValue::Make();
    spec->Put(field, Value::Double(1));
    ASSERT_TRUE(coll.CreateIndex(std::string(field) + "_1", *spec, false).Ok());
  }
  auto pair = DocumentValue::Make();
  pair->Put("c", Value::Double(1));
  pair->Put("d", Value::Double(1));
  ASSERT_TRUE(coll.CreateIndex("c_d", *pair, false).Ok());
  const std::vector<Value> odd = {Value::Int32(1), Value::Int64(2), Value::Int64(int64_t{1} << 60),
                                  Value::Double(std::nan(""))};
  for (int i = 0; i < 600; ++i) {
    DocumentPtr doc = Parse(gen.Document());
    if (irregular && gen.Pick(6) == 0) doc->Put("a", odd[gen.Pick(odd.size())]);
    ASSERT_TRUE(coll.InsertDocument(NewDocument(doc)).Ok());
  }
}

// A sorted query with a limit answered by an ordered index walk must give a
// window the scan and a stable sort could give: the same number of matches,
// distinct matching documents, and at every position a document whose sort
// value equals that of the scan's document there (documents with equal
// values are interchangeable, the collection's order being unspecified).
TEST(IndexMatchingTest, OrderedWalkEqualsScanAndSortWithLimits) {
  for (bool irregular : {false, true}) {
    SCOPED_TRACE(irregular ? "integers and NaN in a" : "doubles only");
    Generator gen(irregular ? 11 : 7);
    Collection coll("c", "db", {});
    FillForSorting(coll, gen, irregular);
    int walked = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string field = std::string(1, static_cast<char>('a' + gen.Pick(4)));
      const std::string sort_text = "{\"" + field + "\":" + (gen.Pick(2) == 0 ? "1" : "-1") + "}";
      const std::string text = gen.RangeFilter(field);
      const size_t count = 1 + gen.Pick(gen.Pick(4) == 0 ? 200 : 12);
      SCOPED_TRACE(text + " sort " + sort_text + " first " + std::to_string(count));
      Result<Filter> filter = CompileFilter(*Parse(text));
      ASSERT_TRUE(filter.Ok());
      const SortSpec sort = ParseSortSpec(*Parse(sort_text));

      std::optional<SortedMatches> got = FindFirstMatchesInOrder(coll, *filter, sort, count);
      if (!got) continue;
      ++walked;
      const std::vector<DocumentPtr> want = ScanAndSort(coll, *filter, sort);
      ASSERT_EQ(got->matched, static_cast<int64_t>(want.size()));
      ASSERT_EQ(got->first.size(), std::min(count, want.size()));
      // Documents are told apart by their "_id" (each is a fresh copy).
      auto id_of = [](const DocumentPtr& doc) { return ValueString(*doc->Find("_id")); };
      std::set<std::string> matches;
      for (const DocumentPtr& doc : want) matches.insert(id_of(doc));
      std::set<std::string> seen;
      for (size_t k = 0; k < got->first.size(); ++k) {
        const DocumentPtr doc = got->first[k].data.Decode();
        ASSERT_TRUE(matches.contains(id_of(doc))) << DocValueToJSON(*doc) << " does not match";
        ASSERT_TRUE(seen.insert(id_of(doc)).second) << DocValueToJSON(*doc) << " twice";
        const Value* value = doc->Find(field);
        const Value* expected = want[k]->Find(field);
        ASSERT_TRUE(value != nullptr && expected != nullptr);
        ASSERT_TRUE(value->Type() == expected->Type() && sort.Compare(*doc, *want[k]) == 0)
            << "position " << k << ": " << ValueString(*value) << " where the sort has "
            << ValueString(*expected);
      }
    }
    // The walk must answer often enough to prove it; "d" (only in a tree
    // over two fields) and the irregular numbers of "a" never use it.
    EXPECT_GT(walked, 800);
  }
}

// A scan that passes over records by their summaries must find exactly what
// a scan of every record finds, while inserts, updates and deletes change
// the records (and, through deletes, their places in the collection).
TEST(IndexMatchingTest, SummarySkipEqualsFullScanThroughChanges) {
  Generator gen(5);
  Collection coll("c", "db", {});
  std::vector<ObjectID> live;
  // Kinds JSON cannot carry, or that it reads as another kind.
  const std::vector<Value> odd = {Value::Int64(1), Value::Double(std::nan("")), Value::Double(-0.0),
                                  Value::DateTime(0)};
  auto random_data = [&] {
    DocumentPtr doc = Parse(gen.Document());
    if (gen.Pick(8) == 0) doc->Put(kFields[gen.Pick(kFields.size())], odd[gen.Pick(odd.size())]);
    return doc;
  };
  auto insert = [&] {
    std::shared_ptr<Document> record = NewDocument(random_data());
    live.push_back(record->id);
    ASSERT_TRUE(coll.InsertDocument(record).Ok());
  };
  for (int i = 0; i < 300; ++i) insert();

  size_t visited = 0, stored = 0;
  for (int i = 0; i < 3000; ++i) {
    const size_t change = gen.Pick(4);
    if (change == 0) {
      insert();
    } else if (change == 1 && !live.empty()) {
      const ObjectID id = live[gen.Pick(live.size())];
      ASSERT_TRUE(coll.UpdateDocument(id,
                                      [&](const Document& current) -> Result<DocumentPtr> {
                                        DocumentPtr next = random_data();
                                        next->Put("_id", *current.data->Find("_id"));
                                        return next;
                                      })
                      .Ok());
    } else if (change == 2 && !live.empty()) {
      const size_t victim = gen.Pick(live.size());
      ASSERT_TRUE(coll.DeleteDocument(live[victim]).Ok());
      live[victim] = live.back();
      live.pop_back();
    }

    const std::string text =
        gen.Pick(6) == 0 ? "{\"$and\":[" + gen.Filter() + "," + gen.Filter() + "]}" : gen.Filter();
    Result<Filter> filter = CompileFilter(*Parse(text));
    ASSERT_TRUE(filter.Ok()) << text;
    std::set<ObjectID> scanned =
        IDs(coll.FindDocuments([&](const Document& r) { return filter->Matches(*r.data); }));
    std::vector<DocumentRef> passed;
    coll.ScanDocuments(SummaryProbeOf(*filter), [&](const Collection::StoredRecord& record) {
      ++visited;
      if (filter->Matches(*record.data.Decode())) passed.push_back(record.Materialize());
    });
    stored += static_cast<size_t>(coll.DocumentCount());
    ASSERT_EQ(IDs(passed), scanned) << text;
    ASSERT_EQ(IDs(FindMatchingRecords(coll, &*filter)), scanned) << text;
  }
  // The summaries must rule out records often enough to prove the skip.
  EXPECT_LT(visited, stored * 3 / 4);
}

TEST(IndexMatchingTest, FallsBackToTheScanWhereAnIndexCannotAnswer) {
  Collection coll("c", "db", {});
  auto spec = DocumentValue::Make();
  spec->Put("a", Value::Double(1));
  ASSERT_TRUE(coll.CreateIndex("a_1", *spec, false).Ok());
  ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse("{\"b\":1}"))).Ok());
  ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse("{\"a\":null}"))).Ok());
  ASSERT_TRUE(coll.InsertDocument(NewDocument(Parse("{\"a\":{\"x\":1}}"))).Ok());
  for (const char* text : {"{\"a\":null}", "{\"a\":{\"$ne\":1}}", "{\"a.x\":1}", "{\"b\":1}",
                           "{\"$or\":[{\"a\":1},{\"b\":1}]}"}) {
    Result<Filter> filter = CompileFilter(*Parse(text));
    ASSERT_TRUE(filter.Ok());
    EXPECT_FALSE(FindMatchingByIndex(coll, *filter).has_value()) << text;
  }
  // Equality with null holds for the missing field as well as for null.
  Result<Filter> null_filter = CompileFilter(*Parse("{\"a\":null}"));
  EXPECT_EQ(FindMatchingRecords(coll, &*null_filter).size(), 2u);
}

}  // namespace
}  // namespace corvane
