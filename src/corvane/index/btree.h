// BTree: an in-memory B+tree index from keys (Values) to document ids.
//
// Entries are (key, document id) pairs. They are kept sorted by key in the
// order of key_order.h and, among equal keys, by document id, so that every
// entry has one place: a search or a delete reaches it in logarithmic time
// whatever mix of kinds the tree holds. A unique tree refuses a key that is
// Equal (same kind, same value) to a stored one.
//
// Shape: nodes live in an id map and refer to one another by id only (0
// means none); ids are drawn from 1 upwards and never reused. A node splits
// as soon as it holds `order` keys, at mid = count / 2; a leaf split copies
// the new right leaf's first entry up, an internal split moves its middle
// entry up. A non-root node underflows below (order + 1) / 2 keys and is
// mended by its left sibling if it has one (borrow when the sibling holds
// more than that minimum, else merge into it), by its right sibling
// otherwise; the left node of a pair always survives a merge. Leaves are
// chained both ways in key order. Internal nodes keep the number of entries
// under each child, so that the rank of a position, and with it the size
// of a range, takes one descent.
//
// Thread safety: every operation locks the tree's own mutex (writers
// exclusively, scans shared); callers may also serialise externally.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/index/id_table.h"
#include "corvane/index/key_range.h"
#include "corvane/types/object_id.h"
#include "corvane/types/value.h"

namespace corvane {

inline constexpr int kDefaultOrder = 64;  // order of every tree a collection makes
inline constexpr int kMinOrder = 4;
inline constexpr int kMaxOrder = 256;

// A copy of one node, for tests and diagnostics.
struct NodeLayout {
  uint64_t id = 0;
  bool leaf = false;
  std::vector<Value> keys;
  std::vector<ObjectID> ids;       // the entry (leaf) or separator ids, parallel to keys
  std::vector<uint64_t> children;  // internal nodes only
  std::vector<int64_t> sizes;      // internal nodes: the entries under each child
  uint64_t parent = 0;
  uint64_t next_leaf = 0;
  uint64_t prev_leaf = 0;
};

// A copy of the whole tree, for tests and diagnostics.
struct TreeLayout {
  uint64_t root_id = 0;
  uint64_t node_count = 0;  // the last node id handed out
  int order = 0;
  std::map<uint64_t, NodeLayout> nodes;
};

class BTree {
 public:
  // Called per entry in key order; return false to stop the scan.
  using Visitor = std::function<bool(const Value& key, const ObjectID& id)>;

  // The order is clamped to kMinOrder..kMaxOrder. The tree starts as one empty
  // root leaf with id 1.
  BTree(std::string name, int order, bool unique);
  ~BTree();
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // Adds the entry (key, id). Error "duplicate key: %v" (the key's text) when
  // the tree is unique and holds an Equal key; the tree is then unchanged.
  Status Insert(const Value& key, const ObjectID& id);
  // Removes one entry whose key is Equal to `key` and whose id is `id`.
  // Error "key not found: %v" when there is none; the tree is then unchanged.
  Status Delete(const Value& key, const ObjectID& id);

  // Visits the entries whose key is Equal to `key`, in id order.
  void ScanEqual(const Value& key, const Visitor& visit) const;
  // Visits the entries whose key lies in `range` (see key_range.h), in key
  // order. A range without bounds visits nothing.
  void ScanRange(const KeyRange& range, const Visitor& visit) const;
  // The same entries in the reverse order: keys descending, and among equal
  // keys ids descending.
  void ScanRangeDescending(const KeyRange& range, const Visitor& visit) const;
  // The number of entries ScanRange would visit. Where the key order
  // decides the range exactly, the count comes from the ranks of its two
  // ends, in logarithmic time.
  int64_t CountRange(const KeyRange& range) const;
  // Whether walking `range` in key order visits its keys in the order of
  // Value::Compare, keys that compare equal aside. True when the bounds
  // are strings, booleans, date-times or object ids, or numbers while the
  // tree holds no number key but non-NaN doubles: integers and NaN are
  // filed by their image as a double, which Compare does not always follow
  // (a double does not compare with an integer, NaN ties with everything).
  bool KeyOrderFollowsCompare(const KeyRange& range) const;

  const std::string& Name() const { return name_; }
  bool IsUnique() const { return unique_; }
  int Order() const { return order_; }
  // The number of entries.
  int64_t Size() const;

  TreeLayout Inspect() const;

 private:
  struct Entry;
  struct Node;
  struct RangePlan;
  struct Position {
    Node* leaf;
    size_t index;
  };

  Node* GetNode(uint64_t id) const REQUIRES_SHARED(mu_);
  Node* AllocateNode(uint8_t node_type) REQUIRES(mu_);
  size_t MinKeys() const { return static_cast<size_t>((order_ + 1) / 2); }

  // Descends to the leaf where `target` is to be inserted.
  Node* FindLeafLocked(const Entry& target) const REQUIRES_SHARED(mu_);
  // The first entry not before the target, by `before(entry)` which tells
  // whether an entry sorts before the target. The leaf is null at the end.
  template <typename Before>
  Position SeekLocked(const Before& before) const REQUIRES_SHARED(mu_);
  // The first entry not before `target`.
  Position LowerBoundLocked(const Entry& target) const REQUIRES_SHARED(mu_);
  Position NextLocked(Position pos) const REQUIRES_SHARED(mu_);
  // The entry before `pos`; the last entry of the tree when `pos` is the
  // end. The leaf is null when there is none.
  Position PreviousLocked(Position pos) const REQUIRES_SHARED(mu_);
  // The first entry at or after `index` of `leaf`, following the chain.
  Position SettleLocked(Node* leaf, size_t index) const REQUIRES_SHARED(mu_);
  // Whether an entry Equal to `key` is stored.
  bool SearchLocked(const Value& key) const REQUIRES_SHARED(mu_);
  // The first entry of the key class `key_class` (key_order.h), or later.
  Position ClassStartLocked(int key_class) const REQUIRES_SHARED(mu_);
  // The number of entries before the first one not before the target, by
  // `before(entry)` as for SeekLocked.
  template <typename Before>
  int64_t RankLocked(const Before& before) const REQUIRES_SHARED(mu_);
  // Adds `delta` to the size that every ancestor of `n` keeps for the
  // child on the path to `n`.
  void AddToAncestorsLocked(Node* n, int64_t delta) REQUIRES(mu_);

  void SplitLeafLocked(Node* leaf) REQUIRES(mu_);
  void SplitInternalLocked(Node* n) REQUIRES(mu_);
  void InsertIntoParentLocked(Node* left, Entry separator, Node* right) REQUIRES(mu_);
  void RebalanceLocked(Node* n) REQUIRES(mu_);
  void BorrowFromLeftLocked(Node* n, Node* left, Node* parent, size_t idx) REQUIRES(mu_);
  void BorrowFromRightLocked(Node* n, Node* right, Node* parent, size_t idx) REQUIRES(mu_);
  void MergeLeftLocked(Node* n, Node* left, Node* parent, size_t idx) REQUIRES(mu_);
  void MergeRightLocked(Node* n, Node* right, Node* parent, size_t idx) REQUIRES(mu_);
  void AfterMergeLocked(Node* parent, Node* survivor) REQUIRES(mu_);

  const std::string name_;
  const int order_;
  const bool unique_;

  mutable SharedMutex mu_;
  uint64_t root_id_ GUARDED_BY(mu_) = 0;
  uint64_t node_count_ GUARDED_BY(mu_) = 0;
  int64_t size_ GUARDED_BY(mu_) = 0;
  int64_t irregular_numbers_ GUARDED_BY(mu_) = 0;  // entries whose key is an integer or a NaN
  IdTable<Node> nodes_ GUARDED_BY(mu_);            // owns every node
};

inline std::unique_ptr<BTree> NewBTree(std::string name, int order, bool unique) {
  return std::make_unique<BTree>(std::move(name), order, unique);
}

}  // namespace corvane
