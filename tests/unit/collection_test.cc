/*
 * Drives the engine's Collection through its public calls: inserting, finding, updating and
 * deleting records, the index catalog with unique and non-unique indexes, capped eviction, commit
 * hooks, index lookups, prepared inserts, record copies and use from several threads. Small
 * helpers build document values (Doc), records around them (Record), an updater that clones the
 * data and sets one field (SetField) and an index spec naming each field with 1 (Spec). Most cases
 * check that an operation refused by a duplicate key, a missing ID, a failing updater or a failing
 * hook leaves the records, the count and every index entry as they were. Randomized cases use
 * fixed seeds and compare index lookups or stored records against a full scan or a std::map model.
 */
#include "corvane/engine/collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/json/value_text.h"

namespace corvane {
namespace {

// Fields are put in the order given, with each value moved out of the by-value argument.
DocumentPtr Doc(std::vector<std::pair<std::string, Value>> fields) {
  auto doc = DocumentValue::Make();
  for (auto& [name, value] : fields) doc->Put(name, std::move(value));
  return doc;
}

// Each call yields a record with its own id, so two Records with equal data can both be inserted;
// reinserting the same pointer reuses its id.
std::shared_ptr<Document> Record(std::vector<std::pair<std::string, Value>> fields) {
  return NewDocument(Doc(std::move(fields)));
}

// The updater never touches the current record: it clones the data and puts the field on the
// clone, so a DocumentRef taken earlier keeps its old value. Name and value are moved into the
// lambda once and copied into each clone.
DocumentUpdater SetField(std::string name, Value value) {
  return [name = std::move(name), value = std::move(value)](const Document& current) {
    DocumentPtr next = current.data->Clone();
    next->Put(name, value);
    return Result<DocumentPtr>(next);
  };
}

// Every field maps to 1; the index tests show that the order of names in the spec does not change
// which values collide.
DocumentPtr Spec(std::vector<std::string> names) {
  auto spec = DocumentValue::Make();
  for (auto& name : names) spec->Put(name, Value::Double(1));
  return spec;
}

Value D(double d) { return Value::Double(d); }

class CollectionTest : public ::testing::Test {
 protected:
  // A fresh collection per test, named people in database app, with default options.
  Collection coll_{"people", "app", CollectionOptions{}};
};

TEST_F(CollectionTest, InsertFindDelete) {
  auto a = Record({{"name", Value::String("a")}});
  auto b = Record({{"name", Value::String("b")}});
  ASSERT_TRUE(coll_.InsertDocument(a).Ok());
  ASSERT_TRUE(coll_.InsertDocument(b).Ok());
  EXPECT_EQ(coll_.Name(), "people");
  EXPECT_EQ(coll_.DatabaseName(), "app");
  EXPECT_EQ(coll_.DocumentCount(), 2);
  EXPECT_EQ(coll_.FindDocuments().size(), 2u);
  // The predicate dereferences Find without a null check, which holds only because every stored
  // record here has a name field.
  auto only_b = coll_.FindDocuments(
      [](const Document& d) { return d.data->Find("name")->AsString() == "b"; });
  ASSERT_EQ(only_b.size(), 1u);
  EXPECT_EQ(only_b[0]->id, b->id);
  EXPECT_TRUE(only_b[0]->data->Equals(*b->data));

  ASSERT_TRUE(coll_.DeleteDocument(a->id).Ok());
  // Once deleted, a second delete and an update of the same id both report not-found and leave the
  // count at 1.
  EXPECT_TRUE(coll_.DeleteDocument(a->id).Is(kErrDocumentNotFound));
  EXPECT_TRUE(coll_.UpdateDocument(a->id, SetField("x", D(1))).Is(kErrDocumentNotFound));
  EXPECT_EQ(coll_.DocumentCount(), 1);
  EXPECT_EQ(coll_.FindDocuments().size(), 1u);
}

TEST_F(CollectionTest, DuplicateLiveIdIsRefusedUntilDeleted) {
  auto a = Record({{"v", D(1)}});
  ASSERT_TRUE(coll_.InsertDocument(a).Ok());
  // The same record pointer carries the same id, so the live id is refused with this fixed
  // message.
  Status dup = coll_.InsertDocument(a);
  EXPECT_TRUE(dup.Is(kErrDuplicateKey));
  EXPECT_EQ(dup.Message(), "duplicate key error");
  ASSERT_TRUE(coll_.DeleteDocument(a->id).Ok());
  // After the delete the id is free again and the count is back to 1.
  EXPECT_TRUE(coll_.InsertDocument(a).Ok());
  EXPECT_EQ(coll_.DocumentCount(), 1);
}

TEST_F(CollectionTest, UpdateInstallsANewRecord) {
  auto a = Record({{"v", D(1)}});
  a->created_at = 42;
  ASSERT_TRUE(coll_.InsertDocument(a).Ok());
  // Held as a snapshot: the update must install a new record object rather than change this one.
  DocumentRef before = coll_.FindDocuments()[0];

  ASSERT_TRUE(coll_.UpdateDocument(a->id, SetField("v", D(2))).Ok());
  DocumentRef after = coll_.FindDocuments()[0];
  // Different addresses show a new record was installed, while id and created_at are carried over
  // from the old one.
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(after->id, a->id);
  EXPECT_EQ(after->created_at, 42);
  // Version is 1 at insert and 2 after one update.
  EXPECT_EQ(after->version, 2);
  // GE rather than GT, since both stamps may fall in the same clock tick.
  EXPECT_GE(after->updated_at, before->updated_at);
  EXPECT_EQ(after->data->Find("v")->AsDouble(), 2);
  // The snapshot taken before is untouched.
  EXPECT_EQ(before->data->Find("v")->AsDouble(), 1);
  EXPECT_EQ(before->version, 1);

  // An updater that returns an error code: that code comes back as the status, and the record
  // stays at version 2 with v = 2.
  Status refused = coll_.UpdateDocument(
      a->id, [](const Document&) -> Result<DocumentPtr> { return kErrInvalidOperator; });
  EXPECT_TRUE(refused.Is(kErrInvalidOperator));
  EXPECT_EQ(coll_.FindDocuments()[0]->version, 2);
  EXPECT_EQ(coll_.FindDocuments()[0]->data->Find("v")->AsDouble(), 2);
}

TEST_F(CollectionTest, Stats) {
  // An index built on an empty collection already counts in index_count; with no documents the
  // average is 0 rather than a division by zero.
  ASSERT_TRUE(coll_.CreateIndex("i", *Spec({"v"}), false).Ok());
  CollectionStats empty = coll_.GetStats();
  EXPECT_EQ(empty.document_count, 0);
  EXPECT_EQ(empty.total_size, 0);
  EXPECT_EQ(empty.avg_document_size, 0);
  EXPECT_EQ(empty.index_count, 1);
  EXPECT_EQ(empty.storage_size, 0);

  auto a = Record({{"v", D(1)}});
  auto b = Record({{"v", Value::String("long text here")}});
  ASSERT_TRUE(coll_.InsertDocument(a).Ok());
  ASSERT_TRUE(coll_.InsertDocument(b).Ok());
  CollectionStats stats = coll_.GetStats();
  // total_size is the sum of each document's data Size(), and the average is that sum over 2.
  int64_t total = a->data->Size() + b->data->Size();
  EXPECT_EQ(stats.document_count, 2);
  EXPECT_EQ(stats.total_size, total);
  EXPECT_DOUBLE_EQ(stats.avg_document_size, static_cast<double>(total) / 2);
}

// The hook runs once the index is built, before anyone can see it: an index
// that cannot be built never reaches it, and a failing hook leaves none.
TEST_F(CollectionTest, IndexCommitHook) {
  // Two records with v = 1 make a unique index on v impossible to build.
  ASSERT_TRUE(coll_.InsertDocument(Record({{"v", D(1)}})).Ok());
  ASSERT_TRUE(coll_.InsertDocument(Record({{"v", D(1)}})).Ok());
  int calls = 0;
  // The build fails with the repeated value before the hook is reached, so calls stays 0.
  EXPECT_EQ(
      coll_.CreateIndex("u", *Spec({"v"}), true, [&] { return ++calls, Status::OK(); }).Message(),
      "duplicate key: 1");
  EXPECT_EQ(calls, 0);
  // A non-unique index builds, then the hook refuses; its message is returned and the catalog
  // stays empty.
  EXPECT_EQ(coll_
                .CreateIndex("i", *Spec({"v"}), false,
                             [&] {
                               ++calls;
                               return Status::Error("log refused");
                             })
                .Message(),
            "log refused");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(coll_.ListIndexes().empty());
  EXPECT_FALSE(coll_.HasIndexOn("v"));
  // With a hook that agrees, the same request succeeds and the index is listed.
  ASSERT_TRUE(
      coll_.CreateIndex("i", *Spec({"v"}), false, [&] { return ++calls, Status::OK(); }).Ok());
  EXPECT_EQ(coll_.ListIndexes(), std::vector<std::string>{"i"});
}

TEST_F(CollectionTest, IndexCatalog) {
  // Spec order is b then a; the catalog lists the index by its name only.
  ASSERT_TRUE(coll_.CreateIndex("ab", *Spec({"b", "a"}), true).Ok());
  // A second create under a used name fails whatever its spec.
  EXPECT_EQ(coll_.CreateIndex("ab", *Spec({"z"}), false).Message(), "index already exists: ab");
  EXPECT_EQ(coll_.DropIndex("nope").Message(), "index not found: nope");
  EXPECT_EQ(coll_.ListIndexes(), std::vector<std::string>{"ab"});
  // Fields a and b share one tree: equal values in the two fields collide.
  EXPECT_EQ(coll_.InsertDocument(Record({{"a", D(5)}, {"b", D(5)}})).Message(), "duplicate key: 5");
  // The refused insert stored nothing.
  EXPECT_EQ(coll_.DocumentCount(), 0);
  // The refused insert took back its entry for a.
  EXPECT_TRUE(coll_.InsertDocument(Record({{"a", D(5)}})).Ok());
  ASSERT_TRUE(coll_.DropIndex("ab").Ok());
  EXPECT_TRUE(coll_.ListIndexes().empty());
  // With the index dropped, a second record with a = 5 is accepted; no uniqueness on a remains.
  EXPECT_TRUE(coll_.InsertDocument(Record({{"a", D(5)}})).Ok());
}

TEST_F(CollectionTest, IndexFieldsAreTopLevelNames) {
  // x.y and m are taken as literal top-level field names, not as paths into subdocuments.
  ASSERT_TRUE(coll_.CreateIndex("i", *Spec({"x.y", "m"}), true).Ok());
  auto nested = [] { return Record({{"x", Value::Document(Doc({{"y", D(1)}}))}}); };
  // A subdocument x holding y files no entry, so two such records pass the unique index.
  EXPECT_TRUE(coll_.InsertDocument(nested()).Ok());
  EXPECT_TRUE(coll_.InsertDocument(nested()).Ok());  // no entries, no collision
  // A top-level field literally named x.y does file an entry, and a second one collides.
  EXPECT_TRUE(coll_.InsertDocument(Record({{"x.y", D(1)}})).Ok());
  EXPECT_EQ(coll_.InsertDocument(Record({{"x.y", D(1)}})).Message(), "duplicate key: 1");
}

TEST_F(CollectionTest, RefusedInsertTakesBackEntriesInEveryIndex) {
  ASSERT_TRUE(coll_.CreateIndex("x", *Spec({"x"}), true).Ok());
  ASSERT_TRUE(coll_.CreateIndex("y", *Spec({"y"}), true).Ok());
  // This record holds x = 1 and y = 1 in both unique indexes.
  ASSERT_TRUE(coll_.InsertDocument(Record({{"x", D(1)}, {"y", D(1)}})).Ok());
  // Refused by x or by y, whichever index is met first; either way no entry
  // may stay behind.
  EXPECT_EQ(coll_.InsertDocument(Record({{"x", D(2)}, {"y", D(1)}})).Message(), "duplicate key: 1");
  // x collides; y = 2 must not stay filed, since the next insert but one reuses it.
  EXPECT_EQ(coll_.InsertDocument(Record({{"x", D(1)}, {"y", D(2)}})).Message(), "duplicate key: 1");
  EXPECT_TRUE(coll_.InsertDocument(Record({{"x", D(2)}, {"y", D(3)}})).Ok());
  EXPECT_TRUE(coll_.InsertDocument(Record({{"x", D(3)}, {"y", D(2)}})).Ok());
  // Only the first and the two last records were stored.
  EXPECT_EQ(coll_.DocumentCount(), 3);
}

TEST_F(CollectionTest, UpdateMovesIndexEntries) {
  ASSERT_TRUE(coll_.CreateIndex("a", *Spec({"a"}), true).Ok());
  auto doc = Record({{"a", D(1)}});
  ASSERT_TRUE(coll_.InsertDocument(doc).Ok());
  // The update files a = 2 and takes back a = 1.
  ASSERT_TRUE(coll_.UpdateDocument(doc->id, SetField("a", D(2))).Ok());
  // Value 1 was released by the update, so a new record may take it.
  EXPECT_TRUE(coll_.InsertDocument(Record({{"a", D(1)}})).Ok());
  EXPECT_EQ(coll_.InsertDocument(Record({{"a", D(2)}})).Message(), "duplicate key: 2");

  // Removing the field removes its entry.
  ASSERT_TRUE(coll_
                  .UpdateDocument(doc->id,
                                  [](const Document& d) {
                                    DocumentPtr next = d.data->Clone();
                                    next->Remove("a");
                                    return Result<DocumentPtr>(next);
                                  })
                  .Ok());
  // Value 2 was released when the field was removed.
  EXPECT_TRUE(coll_.InsertDocument(Record({{"a", D(2)}})).Ok());
}

TEST_F(CollectionTest, UpdateRefusedByUniqueIndexChangesNothing) {
  ASSERT_TRUE(coll_.CreateIndex("a", *Spec({"a"}), true).Ok());
  ASSERT_TRUE(coll_.CreateIndex("b", *Spec({"b"}), true).Ok());
  auto p = Record({{"a", D(1)}, {"b", D(10)}});
  auto q = Record({{"a", D(2)}, {"b", D(20)}});
  ASSERT_TRUE(coll_.InsertDocument(p).Ok());
  ASSERT_TRUE(coll_.InsertDocument(q).Ok());

  // Both fields change; a = 2 collides with q while b = 11 is free, so whichever index is met
  // first the update is refused as a whole.
  Status refused = coll_.UpdateDocument(p->id, [](const Document& d) {
    DocumentPtr next = d.data->Clone();
    next->Put("a", Value::Double(2));
    next->Put("b", Value::Double(11));
    return Result<DocumentPtr>(next);
  });
  EXPECT_EQ(refused.Message(), "duplicate key: 2");
  auto stored = coll_.FindDocuments([&](const Document& d) { return d.id == p->id; });
  ASSERT_EQ(stored.size(), 1u);
  // The stored record still equals the original data, with the same version.
  EXPECT_TRUE(stored[0]->data->Equals(*p->data));
  EXPECT_EQ(stored[0]->version, p->version);
  // Old entries are still there, the new ones are not.
  EXPECT_EQ(coll_.InsertDocument(Record({{"a", D(1)}})).Message(), "duplicate key: 1");
  EXPECT_EQ(coll_.InsertDocument(Record({{"b", D(10)}})).Message(), "duplicate key: 10");
  // b = 11 was never filed, so a record with it inserts.
  EXPECT_TRUE(coll_.InsertDocument(Record({{"b", D(11)}})).Ok());
}

TEST_F(CollectionTest, UpdateMaySwapValuesBetweenFieldsOfOneIndex) {
  // Both fields share one unique tree, so swapping 1 and 2 within one record must not be refused
  // as a collision with its own entries.
  ASSERT_TRUE(coll_.CreateIndex("ab", *Spec({"a", "b"}), true).Ok());
  auto doc = Record({{"a", D(1)}, {"b", D(2)}});
  ASSERT_TRUE(coll_.InsertDocument(doc).Ok());
  ASSERT_TRUE(coll_
                  .UpdateDocument(doc->id,
                                  [](const Document& d) {
                                    DocumentPtr next = d.data->Clone();
                                    next->Put("a", Value::Double(2));
                                    next->Put("b", Value::Double(1));
                                    return Result<DocumentPtr>(next);
                                  })
                  .Ok());
  // Reinserting a = 1, b = 2 after the delete succeeds only if neither the swap nor the delete
  // left an entry behind.
  ASSERT_TRUE(coll_.DeleteDocument(doc->id).Ok());
  EXPECT_TRUE(coll_.InsertDocument(Record({{"a", D(1)}, {"b", D(2)}})).Ok());
}

TEST_F(CollectionTest, CreateIndexOverRepeatedValuesIsRefused) {
  ASSERT_TRUE(coll_.InsertDocument(Record({{"a", Value::String("s")}})).Ok());
  ASSERT_TRUE(coll_.InsertDocument(Record({{"a", Value::String("s")}})).Ok());
  ASSERT_TRUE(coll_.InsertDocument(Record({{"b", D(1)}})).Ok());
  // Two records share a = s and the third has no a, filing no entry; the error names the repeated
  // value.
  EXPECT_EQ(coll_.CreateIndex("a", *Spec({"a"}), true).Message(), "duplicate key: s");
  EXPECT_TRUE(coll_.ListIndexes().empty());
  // A refused build adds nothing to the catalog or to index_count.
  EXPECT_EQ(coll_.GetStats().index_count, 0);
  // The same spec builds when not unique, repeats being allowed.
  EXPECT_TRUE(coll_.CreateIndex("a", *Spec({"a"}), false).Ok());
}

TEST(CappedCollectionTest, EvictsTheOldestOnlyWhenTheInsertSucceeds) {
  // Capped at two records; once full, a successful insert evicts one.
  Collection coll("log", "app", CollectionOptions{.capped = true, .max_documents = 2});
  ASSERT_TRUE(coll.CreateIndex("a", *Spec({"a"}), true).Ok());
  auto first = Record({{"a", D(1)}});
  auto second = Record({{"a", D(2)}});
  // second goes in before first, yet first holds the lower created_at, so the eviction below shows
  // the oldest is chosen by created_at, not by insert order.
  first->created_at = 100;
  second->created_at = 200;
  ASSERT_TRUE(coll.InsertDocument(second).Ok());
  ASSERT_TRUE(coll.InsertDocument(first).Ok());

  // Refused inserts evict nothing.
  EXPECT_TRUE(coll.InsertDocument(second).Is(kErrDuplicateKey));
  EXPECT_EQ(coll.InsertDocument(Record({{"a", D(2)}})).Message(), "duplicate key: 2");
  // The insert's own hook refuses, so nothing is stored and nothing evicted.
  EXPECT_EQ(coll.InsertDocument(Record({{"a", D(3)}}),
                                [](const Document&) { return Status::Error("log full"); })
                .Message(),
            "log full");
  EXPECT_EQ(coll.FindDocuments().size(), 2u);

  // The new record may take the evicted one's unique value.
  auto third = Record({{"a", D(1)}});
  third->created_at = 300;
  // third holds a = 1, first's value, so this succeeds only if first's entry is gone by the time
  // third's unique check runs.
  ASSERT_TRUE(coll.InsertDocument(third).Ok());
  EXPECT_EQ(coll.DocumentCount(), 2);
  std::set<int64_t> created;
  for (const DocumentRef& d : coll.FindDocuments()) created.insert(d->created_at);
  EXPECT_EQ(created, (std::set<int64_t>{200, 300}));
  // first (created_at 100) was the one evicted; 200 and 300 remain.
  EXPECT_TRUE(coll.DeleteDocument(first->id).Is(kErrDocumentNotFound));
}

TEST(CommitHookTest, RunsAfterTheChecksAndItsFailureChangesNothing) {
  Collection coll("c", "db", CollectionOptions{});
  ASSERT_TRUE(coll.CreateIndex("a", *Spec({"a"}), true).Ok());
  int calls = 0;
  // Holds the address the hook was given, to check it is the inserted record itself.
  const Document* seen = nullptr;
  CommitHook count = [&](const Document& d) {
    ++calls;
    seen = &d;
    return Status::OK();
  };
  CommitHook refuse = [&](const Document&) {
    ++calls;
    return Status::Error("log write failed");
  };

  auto doc = Record({{"a", D(1)}});
  // A refusing hook stores nothing; the same record then inserts with the counting hook.
  EXPECT_EQ(coll.InsertDocument(doc, refuse).Message(), "log write failed");
  EXPECT_EQ(coll.DocumentCount(), 0);
  ASSERT_TRUE(coll.InsertDocument(doc, count).Ok());
  // The hook received the inserted record, not a copy.
  EXPECT_EQ(seen, doc.get());
  // Refused by a check: the hook is not called.
  calls = 0;
  // The live id, a unique collision and a missing id all fail their checks before any hook runs.
  EXPECT_TRUE(coll.InsertDocument(doc, count).Is(kErrDuplicateKey));
  EXPECT_EQ(coll.InsertDocument(Record({{"a", D(1)}}), count).Message(), "duplicate key: 1");
  EXPECT_TRUE(coll.DeleteDocument(ObjectID::New(), count).Is(kErrDocumentNotFound));
  EXPECT_EQ(calls, 0);

  // Update: the hook sees the new record; refusing keeps the old one and its
  // index entries.
  int64_t seen_version = 0;
  // The hook sees the new record, version 2 with a = 2, before it is installed.
  ASSERT_TRUE(coll.UpdateDocument(doc->id, SetField("a", D(2)),
                                  [&](const Document& d) {
                                    seen_version = d.version;
                                    EXPECT_EQ(d.data->Find("a")->AsDouble(), 2);
                                    return Status::OK();
                                  })
                  .Ok());
  EXPECT_EQ(seen_version, 2);
  DocumentRef current = coll.FindDocuments()[0];
  // A refused update keeps the old version, data and entry a = 2; a = 3 is never filed.
  EXPECT_EQ(coll.UpdateDocument(doc->id, SetField("a", D(3)), refuse).Message(),
            "log write failed");
  EXPECT_EQ(coll.FindDocuments()[0]->version, current->version);
  EXPECT_TRUE(coll.FindDocuments()[0]->data->Equals(*current->data));
  EXPECT_EQ(coll.InsertDocument(Record({{"a", D(2)}})).Message(), "duplicate key: 2");
  EXPECT_TRUE(coll.InsertDocument(Record({{"a", D(3)}})).Ok());

  // Delete.
  EXPECT_EQ(coll.DeleteDocument(doc->id, refuse).Message(), "log write failed");
  EXPECT_EQ(coll.DocumentCount(), 2);
  EXPECT_EQ(coll.InsertDocument(Record({{"a", D(2)}})).Message(), "duplicate key: 2");
  // Once deleted with an agreeing hook, a = 2 is free.
  ASSERT_TRUE(coll.DeleteDocument(doc->id, count).Ok());
  EXPECT_TRUE(coll.InsertDocument(Record({{"a", D(2)}})).Ok());
}

// Index lookups against a scan of every record.
TEST(IndexLookupTest, MatchesAFullScan) {
  Collection coll("c", "db", CollectionOptions{});
  ASSERT_TRUE(coll.CreateIndex("a", *Spec({"a"}), false).Ok());
  ASSERT_TRUE(coll.CreateIndex("bc", *Spec({"b", "c"}), false).Ok());
  // A field with no index gives an empty optional, unlike an index that matches nothing.
  EXPECT_FALSE(coll.FindByIndexEqual("z", D(1)).has_value());

  // Fixed seed, so failures repeat.
  std::mt19937 rng(7);
  std::vector<Value> values;
  // Each number appears both as a double and as an int32, so lookups must agree with the scan's
  // Value::Equal across the two kinds; strings, null and a boolean add further kinds.
  for (int i = 0; i < 12; ++i) {
    values.push_back(D(i));
    values.push_back(Value::Int32(i));
  }
  for (const char* s : {"a", "b", "c"}) values.push_back(Value::String(s));
  values.push_back(Value::Null());
  values.push_back(Value::Boolean(true));
  auto pick = [&] { return values[rng() % values.size()]; };
  for (int i = 0; i < 400; ++i) {
    std::vector<std::pair<std::string, Value>> fields;
    for (const char* f : {"a", "b", "c"}) {
      // Each field is left out about one time in four; records lacking a field must not show up in
      // its lookups.
      if (rng() % 4 != 0) fields.emplace_back(f, pick());
    }
    ASSERT_TRUE(coll.InsertDocument(Record(std::move(fields))).Ok());
  }
  // Some updates and deletes, so that the indexes have moved.
  auto all = coll.FindDocuments();
  // Every third record gets a new b and, starting from the second, every fifth is deleted; a
  // record may be both.
  for (size_t i = 0; i < all.size(); i += 3) {
    ASSERT_TRUE(coll.UpdateDocument(all[i]->id, SetField("b", pick())).Ok());
  }
  for (size_t i = 1; i < all.size(); i += 5) ASSERT_TRUE(coll.DeleteDocument(all[i]->id).Ok());

  // Gives a sorted id list from either DocumentRef results, through a pointer, or StoredRecord
  // results, by value, so the two kinds compare as lists.
  auto ids = [](const auto& records) {
    std::vector<ObjectID> out;
    for (const auto& r : records) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, DocumentRef>) {
        out.push_back(r->id);
      } else {
        out.push_back(r.id);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // A filter the range lookup applies to each hit; the scan below applies the same test.
  auto has_even_version = [](const Collection::StoredRecord& r) { return r.version % 2 == 0; };
  for (int round = 0; round < 60; ++round) {
    // The field cycles a, b, c: a has its own index, while b and c share bc.
    std::string field = std::string(1, static_cast<char>('a' + round % 3));
    Value v = pick();
    auto by_index = coll.FindByIndexEqual(field, v);
    ASSERT_TRUE(by_index.has_value());
    auto scanned = coll.FindDocuments([&](const Document& d) {
      const Value* x = d.data->Find(field);
      return x != nullptr && x->Equal(v);
    });
    EXPECT_EQ(ids(*by_index), ids(scanned)) << field << " = " << ValueString(v);

    KeyRange range;
    // No lower bound when round % 3 == 1 and no upper when round % 3 == 0, so only round % 3 == 2
    // has both. The second member is true for lower on even rounds and for upper when round % 4 <
    // 2; round 2, for example, sets both with true, and round 5 sets both with lower false, upper
    // false.
    if (round % 3 != 1) range.lower = KeyBound{pick(), round % 2 == 0};
    if (round % 3 != 0) range.upper = KeyBound{pick(), round % 4 < 2};
    auto in_range = coll.FindByIndexRange(field, range, has_even_version);
    ASSERT_TRUE(in_range.has_value());
    auto scanned_range = coll.FindDocuments([&](const Document& d) {
      const Value* x = d.data->Find(field);
      // The scan uses KeyRange::Contains itself, so the check is that the index agrees with that
      // definition.
      return x != nullptr && range.Contains(*x) && d.version % 2 == 0;
    });
    EXPECT_EQ(ids(*in_range), ids(scanned_range)) << "range on " << field;
  }
}

// Replay stores records from their stored forms alone: the index entries
// must be those an insert of the document files, and a unique index must
// refuse alike.
TEST(IndexLookupTest, PreparedInsertsFileTheSameEntries) {
  // Two collections with the same indexes, one fed by InsertDocument and one by InsertPrepared.
  Collection direct("c", "db", CollectionOptions{});
  Collection prepared("c", "db", CollectionOptions{});
  for (Collection* coll : {&direct, &prepared}) {
    ASSERT_TRUE(coll->CreateIndex("u", *Spec({"u"}), true).Ok());
    ASSERT_TRUE(coll->CreateIndex("bc", *Spec({"b", "c"}), false).Ok());
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    // u = i % 250, so the last 50 records repeat u values and are refused by the unique index in
    // both collections.
    std::vector<std::pair<std::string, Value>> fields = {{"u", D(i % 250)}};
    if (rng() % 3 != 0) fields.emplace_back("b", D(static_cast<double>(rng() % 5)));
    if (rng() % 3 != 0) fields.emplace_back("c", Value::String(rng() % 2 ? "x" : "y"));
    // z is not indexed and varies each document.
    fields.emplace_back("z", D(i));
    auto record = Record(std::move(fields));
    const Status want = direct.InsertDocument(record);
    // The prepared form is built from the data alone, with the id passed beside it.
    const Status got =
        prepared.InsertPrepared(record->id, Collection::PreparedData::Of(*record->data));
    // Comparing messages requires both to succeed or both to fail with the same duplicate message.
    ASSERT_EQ(got.Message(), want.Message()) << i;
  }
  auto ids = [](const std::optional<std::vector<Collection::StoredRecord>>& records) {
    std::set<ObjectID> out;
    for (const auto& r : *records) out.insert(r.id);
    return out;
  };
  for (int v = 0; v < 5; ++v) {
    EXPECT_EQ(ids(prepared.FindByIndexEqual("b", D(v))), ids(direct.FindByIndexEqual("b", D(v))));
  }
  EXPECT_EQ(ids(prepared.FindByIndexEqual("c", Value::String("x"))),
            ids(direct.FindByIndexEqual("c", Value::String("x"))));
  // A KeyRange with no bounds returns every record filed in u.
  EXPECT_EQ(ids(prepared.FindByIndexRange("u", KeyRange{})),
            ids(direct.FindByIndexRange("u", KeyRange{})));
  // 300 attempts less the 50 repeats of u.
  EXPECT_EQ(prepared.DocumentCount(), 250);
}

// Records live in one array with a map from ID to place; a delete moves
// the last record into the freed place. Random inserts, updates and deletes
// must leave every ID reaching its own record, as a plain map would.
TEST(CollectionStorageTest, MatchesAModelThroughInsertsUpdatesAndDeletes) {
  Collection coll("c", "db", CollectionOptions{});
  std::map<ObjectID, double> model;
  std::vector<ObjectID> ids;
  std::mt19937 rng(7);
  // Each entry pairs a copy of the records with the model at the moment it was taken.
  std::vector<std::pair<Collection::Records, std::map<ObjectID, double>>> versions;
  auto check = [&] {
    std::map<ObjectID, double> stored;
    coll.ScanDocuments([&](const Collection::StoredRecord& r) {
      // Materialize must rebuild a document carrying the record's own id, whatever place the
      // record now holds.
      EXPECT_EQ(r.Materialize()->id, r.id);
      stored[r.id] = r.data.Decode()->Find("v")->AsDouble();
    });
    EXPECT_EQ(stored, model);
    EXPECT_EQ(coll.DocumentCount(), static_cast<int64_t>(model.size()));
  };
  for (int i = 0; i < 3000; ++i) {
    const int op = static_cast<int>(rng() % 10);
    // About 40% inserts, 30% updates and 30% deletes; an empty id list forces an insert.
    if (op < 4 || ids.empty()) {
      auto rec = Record({{"v", D(i)}});
      ASSERT_TRUE(coll.InsertDocument(rec).Ok());
      model[rec->id] = i;
      ids.push_back(rec->id);
    } else if (op < 7) {
      const ObjectID id = ids[rng() % ids.size()];
      // Updated values are negated, so they differ from the positive values inserts store.
      ASSERT_TRUE(coll.UpdateDocument(id, SetField("v", D(-i))).Ok());
      model[id] = -i;
    } else {
      const size_t at = rng() % ids.size();
      ASSERT_TRUE(coll.DeleteDocument(ids[at]).Ok());
      // A second delete must miss, showing the id no longer reaches any record.
      EXPECT_TRUE(coll.DeleteDocument(ids[at]).Is(kErrDocumentNotFound));
      model.erase(ids[at]);
      // Removes the id from the list by moving the last one into its place.
      ids[at] = ids.back();
      ids.pop_back();
    }
    // Every 250 operations, counting the first: a check against the model and a copy of the
    // records.
    if (i % 250 == 0) {
      check();
      versions.emplace_back(coll.CopyRecords(), model);
    }
  }
  check();
  // Each version taken on the way still holds the records as they were.
  for (const auto& [records, then] : versions) {
    std::map<ObjectID, double> held;
    for (const Collection::StoredRecord& r : records)
      held[r.id] = r.data.Decode()->Find("v")->AsDouble();
    EXPECT_EQ(held, then);
  }
  std::shuffle(ids.begin(), ids.end(), rng);
  // Deleting every id in random order must leave no record reachable.
  for (const ObjectID& id : ids) ASSERT_TRUE(coll.DeleteDocument(id).Ok());
  EXPECT_EQ(coll.DocumentCount(), 0);
  EXPECT_TRUE(coll.FindDocuments().empty());
}

// Several writers and readers on one collection; afterwards the count, the
// records and the unique index agree. Run under ThreadSanitizer too.
TEST(CollectionConcurrencyTest, WritersAndReadersAgree) {
  Collection coll("c", "db", CollectionOptions{});
  ASSERT_TRUE(coll.CreateIndex("k", *Spec({"k"}), true).Ok());
  ASSERT_TRUE(coll.CreateIndex("g", *Spec({"g"}), false).Ok());
  // Four writers of 1500 operations each, with one reader running alongside.
  constexpr int kThreads = 4;
  constexpr int kOps = 1500;
  std::atomic<bool> stop{false};

  auto writer = [&](int t) {
    std::mt19937 rng(static_cast<uint32_t>(t));
    std::vector<ObjectID> mine;
    for (int i = 0; i < kOps; ++i) {
      int op = static_cast<int>(rng() % 10);
      if (op < 5 || mine.empty()) {
        // k is drawn from 3000 values, so writers collide on the unique index; a refused insert is
        // not tracked.
        auto rec = Record({{"k", D(static_cast<double>(rng() % 3000))}, {"g", D(rng() % 7)}});
        if (coll.InsertDocument(rec).Ok()) mine.push_back(rec->id);
      } else if (op < 8) {
        (void)coll.UpdateDocument(mine[rng() % mine.size()],
                                  SetField("k", D(static_cast<double>(rng() % 3000))));
      } else {
        size_t at = rng() % mine.size();
        // Each writer deletes only ids it inserted, so the delete must succeed.
        EXPECT_TRUE(coll.DeleteDocument(mine[at]).Ok());
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  };
  // The reader loops until stop; its results are discarded and only exercise reads during writes.
  auto reader = [&] {
    while (!stop.load()) {
      int64_t fields = 0;
      for (const DocumentRef& d : coll.FindDocuments()) fields += d->data->FieldCount();
      (void)coll.FindByIndexRange("g", KeyRange{KeyBound{D(2), true}, KeyBound{D(4), true}});
      (void)coll.GetStats();
      EXPECT_GE(fields, 0);
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
  std::thread scan(reader);
  for (auto& t : threads) t.join();
  // Set once all writers have joined, so the reader ends after them.
  stop = true;
  scan.join();

  auto docs = coll.FindDocuments();
  EXPECT_EQ(coll.DocumentCount(), static_cast<int64_t>(docs.size()));
  // Every stored k is unique, and the k index maps it to exactly that record.
  std::set<double> keys;
  for (const DocumentRef& d : docs) {
    double k = d->data->Find("k")->AsDouble();
    EXPECT_TRUE(keys.insert(k).second) << "unique index let " << k << " in twice";
    auto hit = coll.FindByIndexEqual("k", D(k));
    ASSERT_TRUE(hit.has_value());
    ASSERT_EQ(hit->size(), 1u);
    EXPECT_EQ((*hit)[0].id, d->id);
  }
  size_t grouped = 0;
  // g is drawn from 0 to 6; the lookups summing to the record count show each record is filed in g
  // once.
  for (int g = 0; g < 7; ++g) grouped += coll.FindByIndexEqual("g", D(g))->size();
  EXPECT_EQ(grouped, docs.size());
}

}  // namespace
}  // namespace corvane
