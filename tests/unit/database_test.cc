/*
 * Tests the database catalog: creating, looking up, listing and dropping collections, then
 * dropping the whole database, then numbering transactions.
 */
#include "corvane/txn/database.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

// ListCollections promises no order, so both sides are sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DatabaseTest, CollectionCatalog) {
  Database db("app");
  EXPECT_EQ(db.Name(), "app");
  auto users = db.CreateCollection("users", CollectionOptions{});
  ASSERT_TRUE(users.Ok());
  EXPECT_EQ((*users)->Name(), "users");
  EXPECT_EQ((*users)->DatabaseName(), "app");
  ASSERT_TRUE(
      db.CreateCollection("logs", CollectionOptions{.capped = true, .max_documents = 5}).Ok());

  // A second create under a taken name fails with a duplicate key status, and the first collection
  // stays registered.
  auto again = db.CreateCollection("users", CollectionOptions{});
  ASSERT_FALSE(again.Ok());
  EXPECT_TRUE(again.GetStatus().Is(kErrDuplicateKey));
  EXPECT_EQ(again.GetStatus().Message(), "duplicate key error");

  auto got = db.GetCollection("users");
  ASSERT_TRUE(got.Ok());
  // Lookup hands back the same collection object that creation returned, not a new one.
  EXPECT_EQ(got->get(), users->get());
  EXPECT_TRUE((*db.GetCollection("logs"))->Options().capped);
  auto missing = db.GetCollection("nope");
  EXPECT_TRUE(missing.GetStatus().Is(kErrCollectionNotFound));
  EXPECT_EQ(missing.GetStatus().Message(), "collection not found");
  EXPECT_TRUE(db.HasCollection("users"));
  EXPECT_FALSE(db.HasCollection("nope"));
  EXPECT_EQ(Sorted(db.ListCollections()), (std::vector<std::string>{"logs", "users"}));

  EXPECT_TRUE(db.DropCollection("nope").Is(kErrCollectionNotFound));
  ASSERT_TRUE(db.DropCollection("logs").Ok());
  EXPECT_EQ(db.ListCollections(), std::vector<std::string>{"users"});
  // A dropped name is free again, so creating it anew succeeds.
  EXPECT_TRUE(db.CreateCollection("logs", CollectionOptions{}).Ok());
}

TEST(DatabaseTest, DropDatabaseEmptiesItButHeldCollectionsStillWork) {
  Database db("app");
  // The test keeps its own pointer to the collection, so after DropDatabase empties the catalog
  // the collection still accepts inserts.
  auto users = *db.CreateCollection("users", CollectionOptions{});
  ASSERT_TRUE(db.CreateCollection("other", CollectionOptions{}).Ok());
  db.DropDatabase();
  EXPECT_TRUE(db.ListCollections().empty());
  EXPECT_TRUE(db.GetCollection("users").GetStatus().Is(kErrCollectionNotFound));

  auto doc = DocumentValue::Make();
  EXPECT_TRUE(users->InsertDocument(NewDocument(doc)).Ok());
  EXPECT_EQ(users->DocumentCount(), 1);
}

// Each database numbers its own transactions from 1. Ending an unknown id such as 99 has no
// visible effect, and ended ids are not reused, so the third begin on "a" gets 3.
TEST(DatabaseTest, TransactionIdsArePerDatabase) {
  Database a("a");
  Database b("b");
  auto t1 = a.BeginTransaction();
  auto t2 = a.BeginTransaction();
  auto u1 = b.BeginTransaction();
  EXPECT_EQ(t1->ID(), 1u);
  EXPECT_EQ(t2->ID(), 2u);
  EXPECT_EQ(u1->ID(), 1u);
  EXPECT_TRUE(t1->IsActive());
  a.EndTransaction(t1->ID());
  a.EndTransaction(99);
  EXPECT_EQ(a.BeginTransaction()->ID(), 3u);
}

}  // namespace
}  // namespace corvane
