#include "corvane/index/btree.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "corvane/index/key_order.h"
#include "corvane/json/value_text.h"

namespace corvane {
namespace {

constexpr uint8_t kNodeTypeInternal = 1;
constexpr uint8_t kNodeTypeLeaf = 2;

template <typename T>
void InsertAt(std::vector<T>& list, size_t i, T item) {
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(item));
}

template <typename T>
void RemoveAt(std::vector<T>& list, size_t i) {
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

// Moves list[from, end) to the end of `to`.
template <typename T>
void MoveTail(std::vector<T>& list, size_t from, std::vector<T>& to) {
  to.insert(to.end(), std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(list.end()));
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
}

bool IsNaNKey(const Value& k) { return k.IsDouble() && k.AsDouble() != k.AsDouble(); }

// Integers and NaN are filed by their image as a double, which
// Value::Compare does not always follow.
bool IsIrregularNumber(const Value& k) { return k.IsInt32() || k.IsInt64() || IsNaNKey(k); }

}  // namespace

// One entry of a leaf, or one separator of an internal node. The prefix
// (key_order.h) settles most comparisons within the entry's own cache line.
struct BTree::Entry {
  uint64_t prefix;
  ObjectID id;
  Value key;

  Entry(const Value& k, const ObjectID& i) : prefix(IndexKeyPrefix(k)), id(i), key(k) {}

  // The order of entries: by key, then by document id.
  int Compare(const Entry& other) const {
    if (prefix != other.prefix) return prefix < other.prefix ? -1 : 1;
    if (int c = CompareIndexKeys(key, other.key); c != 0) return c;
    return id < other.id ? -1 : (other.id < id ? 1 : 0);
  }
};

// One node. Leaves hold the entries; internal nodes hold separators and
// children.size() == entries.size() + 1, child i holding the entries e with
// separator i-1 <= e <= separator i, and sizes[i] the number of entries
// under child i. What a walk along the leaf chain reads (links, type, entry
// bounds) shares the node's first cache line.
struct BTree::Node {
  uint64_t id = 0;
  uint64_t next_leaf = 0;
  uint64_t prev_leaf = 0;
  uint64_t parent = 0;
  uint8_t node_type = kNodeTypeLeaf;
  std::vector<Entry> entries;
  std::vector<uint64_t> children;
  std::vector<int64_t> sizes;

  bool IsLeaf() const { return node_type == kNodeTypeLeaf; }
  size_t KeyCount() const { return entries.size(); }
  // The number of entries in this node's subtree.
  int64_t SubtreeSize() const {
    if (IsLeaf()) return static_cast<int64_t>(entries.size());
    int64_t n = 0;
    for (int64_t s : sizes) n += s;
    return n;
  }

  // In a leaf, the first entry not before `target`; in an internal node, the
  // first separator after it, whose index is also the child to descend to.
  size_t FindKeyPosition(const Entry& target) const {
    size_t lo = 0;
    size_t hi = entries.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int c = entries[mid].Compare(target);
      if (IsLeaf() ? c < 0 : c <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  size_t ChildIndex(uint64_t child) const {
    auto it = std::find(children.begin(), children.end(), child);
    assert(it != children.end());
    return static_cast<size_t>(it - children.begin());
  }
};

BTree::BTree(std::string name, int order, bool unique)
    : name_(std::move(name)), order_(std::clamp(order, kMinOrder, kMaxOrder)), unique_(unique) {
  root_id_ = AllocateNode(kNodeTypeLeaf)->id;
}

BTree::~BTree() = default;

BTree::Node* BTree::GetNode(uint64_t id) const {
  Node* n = nodes_.Find(id);
  assert(n != nullptr);
  return n;
}

BTree::Node* BTree::AllocateNode(uint8_t node_type) {
  auto n = std::make_unique<Node>();
  n->id = ++node_count_;
  n->node_type = node_type;
  // Room for a full node, plus the one entry that makes it split.
  n->entries.reserve(static_cast<size_t>(order_) + 1);
  if (node_type == kNodeTypeInternal) {
    n->children.reserve(static_cast<size_t>(order_) + 2);
    n->sizes.reserve(static_cast<size_t>(order_) + 2);
  }
  uint64_t id = n->id;
  return nodes_.Insert(id, std::move(n));
}

int64_t BTree::Size() const {
  ReaderLock lock(&mu_);
  return size_;
}

BTree::Node* BTree::FindLeafLocked(const Entry& target) const {
  Node* n = GetNode(root_id_);
  while (!n->IsLeaf()) n = GetNode(n->children[n->FindKeyPosition(target)]);
  return n;
}

namespace {

// The first entry (leaf) or child (internal node) not before the target.
template <typename Node, typename Before>
size_t FirstNotBefore(const Node* n, const Before& before) {
  auto it = std::partition_point(n->entries.begin(), n->entries.end(), before);
  return static_cast<size_t>(it - n->entries.begin());
}

}  // namespace

template <typename Before>
BTree::Position BTree::SeekLocked(const Before& before) const {
  Node* n = GetNode(root_id_);
  while (!n->IsLeaf()) n = GetNode(n->children[FirstNotBefore(n, before)]);
  return SettleLocked(n, FirstNotBefore(n, before));
}

// Every entry under a child left of the one descended to sorts before the
// target: each is at most the separator after its child, which does.
template <typename Before>
int64_t BTree::RankLocked(const Before& before) const {
  int64_t rank = 0;
  Node* n = GetNode(root_id_);
  while (!n->IsLeaf()) {
    size_t child = FirstNotBefore(n, before);
    for (size_t i = 0; i < child; ++i) rank += n->sizes[i];
    n = GetNode(n->children[child]);
  }
  return rank + static_cast<int64_t>(FirstNotBefore(n, before));
}

void BTree::AddToAncestorsLocked(Node* n, int64_t delta) {
  while (n->parent != 0) {
    Node* parent = GetNode(n->parent);
    parent->sizes[parent->ChildIndex(n->id)] += delta;
    n = parent;
  }
}

BTree::Position BTree::LowerBoundLocked(const Entry& target) const {
  return SeekLocked([&target](const Entry& e) { return e.Compare(target) < 0; });
}

BTree::Position BTree::SettleLocked(Node* leaf, size_t index) const {
  while (index >= leaf->KeyCount()) {
    if (leaf->next_leaf == 0) return Position{nullptr, 0};
    leaf = GetNode(leaf->next_leaf);
    index = 0;
  }
  return Position{leaf, index};
}

BTree::Position BTree::NextLocked(Position pos) const {
  return SettleLocked(pos.leaf, pos.index + 1);
}

BTree::Position BTree::PreviousLocked(Position pos) const {
  Node* leaf = pos.leaf;
  size_t index = pos.index;
  if (leaf == nullptr) {
    leaf = GetNode(root_id_);
    while (!leaf->IsLeaf()) leaf = GetNode(leaf->children.back());
    index = leaf->KeyCount();
  }
  while (index == 0) {
    if (leaf->prev_leaf == 0) return Position{nullptr, 0};
    leaf = GetNode(leaf->prev_leaf);
    index = leaf->KeyCount();
  }
  return Position{leaf, index - 1};
}

bool BTree::SearchLocked(const Value& key) const {
  Entry first(key, ObjectID());
  for (Position pos = LowerBoundLocked(first); pos.leaf != nullptr; pos = NextLocked(pos)) {
    const Value& stored = pos.leaf->entries[pos.index].key;
    if (CompareIndexKeys(stored, key) != 0) return false;
    if (stored.Equal(key)) return true;
  }
  return false;
}

Status BTree::Insert(const Value& key, const ObjectID& id) {
  WriterLock lock(&mu_);
  if (unique_ && SearchLocked(key))
    return Status::InvalidArgument("duplicate key: " + ValueString(key));

  Entry entry(key, id);
  Node* leaf = FindLeafLocked(entry);
  size_t position = leaf->FindKeyPosition(entry);
  InsertAt(leaf->entries, position, std::move(entry));
  ++size_;
  if (IsIrregularNumber(key)) ++irregular_numbers_;
  AddToAncestorsLocked(leaf, 1);
  if (leaf->KeyCount() >= static_cast<size_t>(order_)) SplitLeafLocked(leaf);
  return Status::OK();
}

void BTree::SplitLeafLocked(Node* leaf) {
  Node* right = AllocateNode(kNodeTypeLeaf);
  MoveTail(leaf->entries, leaf->KeyCount() / 2, right->entries);

  right->next_leaf = leaf->next_leaf;
  right->prev_leaf = leaf->id;
  leaf->next_leaf = right->id;
  if (right->next_leaf != 0) {
    Node* after = GetNode(right->next_leaf);
    after->prev_leaf = right->id;
  }
  InsertIntoParentLocked(leaf, right->entries.front(), right);
}

void BTree::InsertIntoParentLocked(Node* left, Entry separator, Node* right) {
  if (left->id == root_id_) {
    Node* root = AllocateNode(kNodeTypeInternal);
    root->entries.push_back(std::move(separator));
    root->children = {left->id, right->id};
    root->sizes = {left->SubtreeSize(), right->SubtreeSize()};
    left->parent = root->id;
    right->parent = root->id;
    root_id_ = root->id;
    return;
  }
  Node* parent = GetNode(left->parent);
  size_t i = parent->ChildIndex(left->id);
  InsertAt(parent->entries, i, std::move(separator));
  InsertAt(parent->children, i + 1, right->id);
  parent->sizes[i] = left->SubtreeSize();
  InsertAt(parent->sizes, i + 1, right->SubtreeSize());
  right->parent = parent->id;
  if (parent->KeyCount() >= static_cast<size_t>(order_)) SplitInternalLocked(parent);
}

void BTree::SplitInternalLocked(Node* n) {
  Node* right = AllocateNode(kNodeTypeInternal);
  size_t mid = n->KeyCount() / 2;
  MoveTail(n->entries, mid + 1, right->entries);
  Entry promoted = std::move(n->entries.back());
  n->entries.pop_back();
  MoveTail(n->children, mid + 1, right->children);
  MoveTail(n->sizes, mid + 1, right->sizes);
  for (uint64_t child : right->children) GetNode(child)->parent = right->id;

  InsertIntoParentLocked(n, std::move(promoted), right);
}

Status BTree::Delete(const Value& key, const ObjectID& id) {
  WriterLock lock(&mu_);
  Entry target(key, id);
  // Entries of equal rank and id differ at most in kind (an int32 and a
  // double 5 filed for the same document): find the Equal one.
  for (Position pos = LowerBoundLocked(target); pos.leaf != nullptr; pos = NextLocked(pos)) {
    const Entry& entry = pos.leaf->entries[pos.index];
    if (entry.Compare(target) != 0) break;
    if (!entry.key.Equal(key)) continue;

    Node* n = pos.leaf;
    RemoveAt(n->entries, pos.index);
    --size_;
    if (IsIrregularNumber(key)) --irregular_numbers_;
    AddToAncestorsLocked(n, -1);
    if (n->id != root_id_ && n->KeyCount() < MinKeys()) RebalanceLocked(n);
    return Status::OK();
  }
  return Status::NotFound("key not found: " + ValueString(key));
}

void BTree::RebalanceLocked(Node* n) {
  if (n->id == root_id_) return;
  Node* parent = GetNode(n->parent);
  size_t idx = parent->ChildIndex(n->id);
  if (idx > 0) {
    Node* left = GetNode(parent->children[idx - 1]);
    if (left->KeyCount() > MinKeys()) {
      BorrowFromLeftLocked(n, left, parent, idx);
    } else {
      MergeLeftLocked(n, left, parent, idx);
    }
  } else if (idx + 1 < parent->children.size()) {
    Node* right = GetNode(parent->children[idx + 1]);
    if (right->KeyCount() > MinKeys()) {
      BorrowFromRightLocked(n, right, parent, idx);
    } else {
      MergeRightLocked(n, right, parent, idx);
    }
  }
}

void BTree::BorrowFromLeftLocked(Node* n, Node* left, Node* parent, size_t idx) {
  Entry& separator = parent->entries[idx - 1];
  if (n->IsLeaf()) {
    InsertAt(n->entries, 0, std::move(left->entries.back()));
    left->entries.pop_back();
    separator = n->entries.front();
    --parent->sizes[idx - 1];
    ++parent->sizes[idx];
  } else {
    InsertAt(n->entries, 0, std::move(separator));
    uint64_t moved = left->children.back();
    int64_t moved_size = left->sizes.back();
    InsertAt(n->children, 0, moved);
    InsertAt(n->sizes, 0, moved_size);
    GetNode(moved)->parent = n->id;
    separator = std::move(left->entries.back());
    left->entries.pop_back();
    left->children.pop_back();
    left->sizes.pop_back();
    parent->sizes[idx - 1] -= moved_size;
    parent->sizes[idx] += moved_size;
  }
}

void BTree::BorrowFromRightLocked(Node* n, Node* right, Node* parent, size_t idx) {
  Entry& separator = parent->entries[idx];
  if (n->IsLeaf()) {
    n->entries.push_back(std::move(right->entries.front()));
    RemoveAt(right->entries, 0);
    separator = right->entries.front();
    ++parent->sizes[idx];
    --parent->sizes[idx + 1];
  } else {
    n->entries.push_back(std::move(separator));
    uint64_t moved = right->children.front();
    int64_t moved_size = right->sizes.front();
    n->children.push_back(moved);
    n->sizes.push_back(moved_size);
    GetNode(moved)->parent = n->id;
    separator = std::move(right->entries.front());
    RemoveAt(right->entries, 0);
    RemoveAt(right->children, 0);
    RemoveAt(right->sizes, 0);
    parent->sizes[idx] += moved_size;
    parent->sizes[idx + 1] -= moved_size;
  }
}

void BTree::MergeLeftLocked(Node* n, Node* left, Node* parent, size_t idx) {
  MergeRightLocked(left, n, parent, idx - 1);
}

// Merges `right` (child idx + 1 of parent) into n (child idx); right goes.
void BTree::MergeRightLocked(Node* n, Node* right, Node* parent, size_t idx) {
  if (n->IsLeaf()) {
    MoveTail(right->entries, 0, n->entries);
    n->next_leaf = right->next_leaf;
    if (n->next_leaf != 0) {
      Node* after = GetNode(n->next_leaf);
      after->prev_leaf = n->id;
    }
  } else {
    n->entries.push_back(std::move(parent->entries[idx]));
    MoveTail(right->entries, 0, n->entries);
    for (uint64_t child : right->children) {
      GetNode(child)->parent = n->id;
      n->children.push_back(child);
    }
    MoveTail(right->sizes, 0, n->sizes);
  }
  uint64_t gone = right->id;
  nodes_.Erase(gone);
  RemoveAt(parent->entries, idx);
  RemoveAt(parent->children, idx + 1);
  parent->sizes[idx] += parent->sizes[idx + 1];
  RemoveAt(parent->sizes, idx + 1);
  AfterMergeLocked(parent, n);
}

void BTree::AfterMergeLocked(Node* parent, Node* survivor) {
  if (parent->id == root_id_) {
    if (parent->entries.empty()) {
      root_id_ = survivor->id;
      survivor->parent = 0;
      uint64_t gone = parent->id;
      nodes_.Erase(gone);
    }
    return;
  }
  if (parent->KeyCount() < MinKeys()) RebalanceLocked(parent);
}

void BTree::ScanEqual(const Value& key, const Visitor& visit) const {
  ReaderLock lock(&mu_);
  Entry first(key, ObjectID());
  for (Position pos = LowerBoundLocked(first); pos.leaf != nullptr; pos = NextLocked(pos)) {
    const Entry& entry = pos.leaf->entries[pos.index];
    if (CompareIndexKeys(entry.key, key) != 0) return;
    if (entry.key.Equal(key) && !visit(entry.key, entry.id)) return;
  }
}

namespace {

// Whether Compare agrees with the key order on any two keys of a class
// other than numbers (whose agreement depends on the bounds and the keys).
bool ClassOrdersLikeCompare(int key_class) {
  switch (key_class) {
    case kClassString:
    case kClassBoolean:
    case kClassDateTime:
    case kClassObjectID:
      return true;
    default:
      return false;
  }
}

}  // namespace

// How a walk over a KeyRange moves through the key order. Compare succeeds
// only within one class, and a NaN bound ties with every number, so the keys
// in range lie in the bounds' class, between the bounds the order can use
// (or the class's ends); NaN keys, which sort first in their class, may lie
// in range whatever the bounds. KeyRange::Contains decides each key.
struct BTree::RangePlan {
  const KeyRange& range;
  int key_class = 0;
  const Value* lower = nullptr;  // the bounds that are not NaN
  const Value* upper = nullptr;

  // No value when no key can lie in the range.
  static std::optional<RangePlan> Make(const KeyRange& range) {
    if (!range.lower && !range.upper) return std::nullopt;
    if (range.lower && range.upper &&
        IndexKeyClass(range.lower->value) != IndexKeyClass(range.upper->value)) {
      return std::nullopt;
    }
    RangePlan plan{range};
    plan.key_class = IndexKeyClass(range.lower ? range.lower->value : range.upper->value);
    if (range.lower && !IsNaNKey(range.lower->value)) plan.lower = &range.lower->value;
    if (range.upper && !IsNaNKey(range.upper->value)) plan.upper = &range.upper->value;
    return plan;
  }

  uint64_t ClassFloor() const { return static_cast<uint64_t>(key_class) << 60; }
  bool InClass(const Value& k) const { return IndexKeyClass(k) == key_class; }
  bool NotAboveUpper(const Value& k) const {
    return upper == nullptr || CompareIndexKeys(k, *upper) <= 0;
  }
  bool NotBelowLower(const Value& k) const {
    return lower == nullptr || CompareIndexKeys(k, *lower) >= 0;
  }

  // Whether every key that lies between the bounds by the key order lies in
  // the range: Compare must then agree with the key order, ties included,
  // on every such key against both bounds. It does within the classes
  // below; numbers agree when the bounds are doubles (an integer key
  // compares by its image as a double, which is how the order files it). A
  // NaN bound decides by its inclusiveness alone, so it rules this out.
  bool InsideMeansContained() const {
    if ((range.lower && lower == nullptr) || (range.upper && upper == nullptr)) return false;
    if (key_class == kClassNumber) {
      return (lower == nullptr || lower->IsDouble()) && (upper == nullptr || upper->IsDouble());
    }
    return ClassOrdersLikeCompare(key_class);
  }
};

BTree::Position BTree::ClassStartLocked(int key_class) const {
  uint64_t floor = static_cast<uint64_t>(key_class) << 60;
  return SeekLocked([floor](const Entry& e) { return e.prefix < floor; });
}

void BTree::ScanRange(const KeyRange& range, const Visitor& visit) const {
  std::optional<RangePlan> plan = RangePlan::Make(range);
  if (!plan) return;
  ReaderLock lock(&mu_);
  // Visits from `pos` while `keep_going(key)`; false when the visitor stopped.
  auto walk = [&](Position pos, const auto& keep_going) REQUIRES_SHARED(mu_) {
    for (; pos.leaf != nullptr; pos = NextLocked(pos)) {
      const Entry& entry = pos.leaf->entries[pos.index];
      if (!keep_going(entry.key)) return true;
      if (range.Contains(entry.key) && !visit(entry.key, entry.id)) return false;
    }
    return true;
  };
  auto in_range_order = [&](const Value& k) { return plan->InClass(k) && plan->NotAboveUpper(k); };
  Position class_start = ClassStartLocked(plan->key_class);
  if (plan->lower == nullptr) {
    walk(class_start, in_range_order);
    return;
  }
  if (!walk(class_start, [&](const Value& k) { return plan->InClass(k) && IsNaNKey(k); })) return;
  walk(LowerBoundLocked(Entry(*plan->lower, ObjectID())), in_range_order);
}

void BTree::ScanRangeDescending(const KeyRange& range, const Visitor& visit) const {
  std::optional<RangePlan> plan = RangePlan::Make(range);
  if (!plan) return;
  ReaderLock lock(&mu_);
  // Visits backwards from the entry before `after` while `keep_going(key)`;
  // false when the visitor stopped.
  auto walk_back = [&](Position after, const auto& keep_going) REQUIRES_SHARED(mu_) {
    for (Position pos = PreviousLocked(after); pos.leaf != nullptr; pos = PreviousLocked(pos)) {
      const Entry& entry = pos.leaf->entries[pos.index];
      if (!keep_going(entry.key)) return true;
      if (range.Contains(entry.key) && !visit(entry.key, entry.id)) return false;
    }
    return true;
  };
  Position past_upper =
      plan->upper != nullptr
          ? SeekLocked([&](const Entry& e) { return CompareIndexKeys(e.key, *plan->upper) <= 0; })
          : ClassStartLocked(plan->key_class + 1);
  // Without a lower bound this walk reaches the NaN keys at the class start.
  bool more = walk_back(past_upper,
                        [&](const Value& k) { return plan->InClass(k) && plan->NotBelowLower(k); });
  if (!more || plan->lower == nullptr) return;
  Position past_nans = SeekLocked([floor = plan->ClassFloor()](const Entry& e) {
    return e.prefix <= floor;  // a NaN's prefix is its class floor
  });
  walk_back(past_nans, [&](const Value& k) { return plan->InClass(k) && IsNaNKey(k); });
}

int64_t BTree::CountRange(const KeyRange& range) const {
  std::optional<RangePlan> plan = RangePlan::Make(range);
  if (!plan) return 0;
  ReaderLock lock(&mu_);
  int64_t count = 0;
  // Counts from `pos` while `keep_going(key)`, key by key.
  auto walk = [&](Position pos, const auto& keep_going) REQUIRES_SHARED(mu_) {
    for (; pos.leaf != nullptr; pos = NextLocked(pos)) {
      const Value& key = pos.leaf->entries[pos.index].key;
      if (!keep_going(key)) return;
      if (range.Contains(key)) ++count;
    }
  };
  Position class_start = ClassStartLocked(plan->key_class);
  if (!plan->InsideMeansContained()) {
    auto in_range_order = [&](const Value& k) {
      return plan->InClass(k) && plan->NotAboveUpper(k);
    };
    if (plan->lower == nullptr) {
      walk(class_start, in_range_order);
    } else {
      walk(class_start, [&](const Value& k) { return plan->InClass(k) && IsNaNKey(k); });
      walk(LowerBoundLocked(Entry(*plan->lower, ObjectID())), in_range_order);
    }
    return count;
  }
  // The key order decides the range: it holds the entries from the first
  // one inside the bounds to the first one past them, counted by their
  // ranks, and the NaN keys that Contains accepts.
  walk(class_start, [&](const Value& k) { return plan->InClass(k) && IsNaNKey(k); });
  const uint64_t floor = plan->ClassFloor();
  const bool numbers = plan->key_class == kClassNumber;
  const uint64_t ceiling = static_cast<uint64_t>(plan->key_class + 1) << 60;
  int64_t first = plan->lower != nullptr ? RankLocked([&](const Entry& e) {
    int c = CompareIndexKeys(e.key, *plan->lower);
    return c < 0 || (c == 0 && !range.lower->inclusive);
  })
                                         : RankLocked([&](const Entry& e) {
                                             // a NaN's prefix is its class floor
                                             return numbers ? e.prefix <= floor : e.prefix < floor;
                                           });
  int64_t past = plan->upper != nullptr
                     ? RankLocked([&](const Entry& e) {
                         int c = CompareIndexKeys(e.key, *plan->upper);
                         return c < 0 || (c == 0 && range.upper->inclusive);
                       })
                     : RankLocked([ceiling](const Entry& e) { return e.prefix < ceiling; });
  return count + std::max<int64_t>(past - first, 0);
}

bool BTree::KeyOrderFollowsCompare(const KeyRange& range) const {
  std::optional<RangePlan> plan = RangePlan::Make(range);
  if (!plan) return false;
  if (plan->key_class == kClassNumber) {
    ReaderLock lock(&mu_);
    return irregular_numbers_ == 0;
  }
  return ClassOrdersLikeCompare(plan->key_class);
}

TreeLayout BTree::Inspect() const {
  ReaderLock lock(&mu_);
  TreeLayout layout;
  layout.root_id = root_id_;
  layout.node_count = node_count_;
  layout.order = order_;
  nodes_.ForEach([&layout](uint64_t id, const Node& n) {
    NodeLayout& out = layout.nodes[id];
    out.id = n.id;
    out.leaf = n.IsLeaf();
    for (const Entry& e : n.entries) {
      assert(e.prefix == IndexKeyPrefix(e.key));
      out.keys.push_back(e.key);
      out.ids.push_back(e.id);
    }
    out.children = n.children;
    out.sizes = n.sizes;
    out.parent = n.parent;
    out.next_leaf = n.next_leaf;
    out.prev_leaf = n.prev_leaf;
  });
  return layout;
}

}  // namespace corvane
