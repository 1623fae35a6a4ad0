#include <gtest/gtest.h>

#include <thread>

#include "corvane/txn/transaction_manager.h"

namespace corvane {
namespace {

std::shared_ptr<Document> Record(double v) {
  auto doc = DocumentValue::Make();
  doc->Put("v", Value::Double(v));
  return NewDocument(doc);
}

double V(const Collection& coll, const ObjectID& id) {
  auto found = coll.FindDocuments([&](const Document& d) { return d.id == id; });
  return found.empty() ? -1 : found[0]->data->Find("v")->AsDouble();
}

TEST(ManagerTest, BeginEndAndStates) {
  TransactionManager manager;
  auto t1 = manager.Begin();
  auto t2 = manager.Begin();
  EXPECT_EQ(t1->ID(), 1u);
  EXPECT_EQ(t2->ID(), 2u);
  EXPECT_EQ(t1->State(), kTxActive);
  EXPECT_LE(t1->StartTime(), Transaction::Clock::now());
  EXPECT_EQ(manager.Find(1), t1);

  EXPECT_TRUE(t1->Commit().Ok());
  EXPECT_EQ(t1->State(), kTxCommitted);
  EXPECT_EQ(t1->Commit().Message(), "transaction not active");
  EXPECT_EQ(manager.Find(1), t1);  // filed until End, whatever its state
  t1->Abort();
  EXPECT_EQ(t1->State(), kTxAborted);

  t2->Abort();
  EXPECT_FALSE(t2->IsActive());
  EXPECT_EQ(t2->Commit().Message(), "transaction not active");

  manager.End(1);
  manager.End(42);  // never begun: nothing happens
  EXPECT_EQ(manager.Find(1), nullptr);
  EXPECT_EQ(manager.Find(2), t2);
}

TEST(ManagerTest, EndOffersEachWaiterOneWakeUpWithoutBlocking) {
  TransactionManager manager;
  auto tx = manager.Begin();
  auto woken = manager.Watch(ObjectID::New());
  std::thread waiter([&] { woken->Wait(); });
  manager.End(tx->ID());
  waiter.join();  // End woke it
  // A waiter that took its wake-up has left the queue: a later End offers
  // it nothing, so its slot stays empty.
  manager.End(tx->ID());
  EXPECT_TRUE(woken->Offer()) << "an End after the wake-up filled the slot again";

  // A waiter whose slot is still full stays queued; End does not block on it.
  auto full = manager.Watch(ObjectID::New());
  ASSERT_TRUE(full->Offer());
  manager.End(tx->ID());
  full->Wait();  // the slot is full: returns at once and empties it
  manager.End(tx->ID());
  EXPECT_FALSE(full->Offer()) << "the waiter left the queue while its slot was full";
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (double v : {1.0, 2.0, 3.0}) {
      auto rec = Record(v);
      ASSERT_TRUE(coll_->InsertDocument(rec).Ok());
      stored_.push_back(rec);
    }
  }

  TxModification UpdateTo(const std::shared_ptr<Document>& old, double v) {
    auto next = std::make_shared<Document>(*old);
    auto data = DocumentValue::Make();
    data->Put("v", Value::Double(v));
    next->Update(data);
    return TxModification{kTxOpUpdate, old, next};
  }

  std::shared_ptr<Collection> coll_ = NewCollection("c", "db", CollectionOptions{});
  std::shared_ptr<Collection> other_ = NewCollection("d", "db", CollectionOptions{});
  std::vector<std::shared_ptr<Document>> stored_;
  TransactionManager manager_;
};

TEST_F(CommitTest, AppliesTheWriteSet) {
  auto tx = manager_.Begin();
  auto fresh = Record(9);
  tx->RecordWrite(coll_, stored_[0]->id, UpdateTo(stored_[0], 10));
  tx->RecordWrite(coll_, stored_[1]->id, TxModification{kTxOpDelete, stored_[1], nullptr});
  tx->RecordWrite(other_, fresh->id, TxModification{kTxOpInsert, nullptr, fresh});
  tx->RecordRead("c", stored_[2]);
  ASSERT_TRUE(tx->Commit().Ok());
  EXPECT_EQ(tx->State(), kTxCommitted);
  EXPECT_EQ(V(*coll_, stored_[0]->id), 10);
  EXPECT_EQ(V(*coll_, stored_[1]->id), -1);
  EXPECT_EQ(V(*other_, fresh->id), 9);
}

// A refused modification undoes everything the commit had applied.
TEST_F(CommitTest, FailedCommitRollsBack) {
  auto tx = manager_.Begin();
  auto fresh = Record(9);
  // Collections are applied in name order: "c" before "d".
  tx->RecordWrite(coll_, stored_[0]->id, UpdateTo(stored_[0], 10));
  tx->RecordWrite(coll_, stored_[1]->id, TxModification{kTxOpDelete, stored_[1], nullptr});
  tx->RecordWrite(coll_, fresh->id, TxModification{kTxOpInsert, nullptr, fresh});
  ASSERT_TRUE(other_->InsertDocument(stored_[2]).Ok());
  tx->RecordWrite(other_, stored_[2]->id, TxModification{kTxOpInsert, nullptr, stored_[2]});

  Status status = tx->Commit();
  EXPECT_EQ(status.Message(), "commit failed: duplicate key error");
  EXPECT_TRUE(status.Is(kErrDuplicateKey));
  EXPECT_EQ(tx->State(), kTxAborted);
  EXPECT_EQ(V(*coll_, stored_[0]->id), 1);  // old data back
  EXPECT_EQ(V(*coll_, stored_[1]->id), 2);  // deleted record back
  EXPECT_EQ(V(*coll_, fresh->id), -1);      // inserted record gone
  EXPECT_EQ(coll_->DocumentCount(), 3);
  EXPECT_EQ(tx->Commit().Message(), "transaction not active");
}

}  // namespace
}  // namespace corvane
