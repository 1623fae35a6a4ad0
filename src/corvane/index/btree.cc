#include "corvane/index/btree.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "corvane/index/key_order.h"
#include "corvane/json/value_text.h"

namespace corvane {
namespace {

constexpr uint8_t nodeTypeInternal = 1;
constexpr uint8_t nodeTypeLeaf = 2;

template <typename T>
void insertAt(std::vector<T>& list, size_t i, T item) {
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(item));
}

template <typename T>
void removeAt(std::vector<T>& list, size_t i) {
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

// Moves list[from, end) to the end of `to`.
template <typename T>
void moveTail(std::vector<T>& list, size_t from, std::vector<T>& to) {
  to.insert(to.end(), std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(list.end()));
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
}

bool isNaNKey(const Value& k) { return k.IsDouble() && k.AsDouble() != k.AsDouble(); }

// Integers and NaN are filed by their image as a double, which
// Value::Compare does not always follow.
bool isIrregularNumber(const Value& k) { return k.IsInt32() || k.IsInt64() || isNaNKey(k); }

}  // namespace

// One entry of a leaf, or one separator of an internal node. The prefix
// (key_order.h) settles most comparisons within the entry's own cache line.
struct BTree::Entry {
  uint64_t prefix;
  ObjectID id;
  Value key;

  Entry(const Value& k, const ObjectID& i) : prefix(IndexKeyPrefix(k)), id(i), key(k) {}

  // The order of entries: by key, then by document id.
  int compare(const Entry& other) const {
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
  uint64_t nextLeaf = 0;
  uint64_t prevLeaf = 0;
  uint64_t parent = 0;
  uint8_t nodeType = nodeTypeLeaf;
  std::vector<Entry> entries;
  std::vector<uint64_t> children;
  std::vector<int64_t> sizes;

  bool isLeaf() const { return nodeType == nodeTypeLeaf; }
  size_t keyCount() const { return entries.size(); }
  // The number of entries in this node's subtree.
  int64_t subtreeSize() const {
    if (isLeaf()) return static_cast<int64_t>(entries.size());
    int64_t n = 0;
    for (int64_t s : sizes) n += s;
    return n;
  }

  // In a leaf, the first entry not before `target`; in an internal node, the
  // first separator after it, whose index is also the child to descend to.
  size_t findKeyPosition(const Entry& target) const {
    size_t lo = 0;
    size_t hi = entries.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int c = entries[mid].compare(target);
      if (isLeaf() ? c < 0 : c <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  size_t childIndex(uint64_t child) const {
    auto it = std::find(children.begin(), children.end(), child);
    assert(it != children.end());
    return static_cast<size_t>(it - children.begin());
  }
};

BTree::BTree(std::string name, int order, bool unique)
    : name_(std::move(name)), order_(std::clamp(order, MinOrder, MaxOrder)), unique_(unique) {
  root_id_ = allocateNode(nodeTypeLeaf)->id;
}

BTree::~BTree() = default;

BTree::Node* BTree::node(uint64_t id) const {
  Node* n = nodes_.Find(id);
  assert(n != nullptr);
  return n;
}

BTree::Node* BTree::allocateNode(uint8_t node_type) {
  auto n = std::make_unique<Node>();
  n->id = ++node_count_;
  n->nodeType = node_type;
  // Room for a full node, plus the one entry that makes it split.
  n->entries.reserve(static_cast<size_t>(order_) + 1);
  if (node_type == nodeTypeInternal) {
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

BTree::Node* BTree::findLeafLocked(const Entry& target) const {
  Node* n = node(root_id_);
  while (!n->isLeaf()) n = node(n->children[n->findKeyPosition(target)]);
  return n;
}

namespace {

// The first entry (leaf) or child (internal node) not before the target.
template <typename Node, typename Before>
size_t firstNotBefore(const Node* n, const Before& before) {
  auto it = std::partition_point(n->entries.begin(), n->entries.end(), before);
  return static_cast<size_t>(it - n->entries.begin());
}

}  // namespace

template <typename Before>
BTree::Position BTree::seekLocked(const Before& before) const {
  Node* n = node(root_id_);
  while (!n->isLeaf()) n = node(n->children[firstNotBefore(n, before)]);
  return settleLocked(n, firstNotBefore(n, before));
}

// Every entry under a child left of the one descended to sorts before the
// target: each is at most the separator after its child, which does.
template <typename Before>
int64_t BTree::rankLocked(const Before& before) const {
  int64_t rank = 0;
  Node* n = node(root_id_);
  while (!n->isLeaf()) {
    size_t child = firstNotBefore(n, before);
    for (size_t i = 0; i < child; ++i) rank += n->sizes[i];
    n = node(n->children[child]);
  }
  return rank + static_cast<int64_t>(firstNotBefore(n, before));
}

void BTree::addToAncestorsLocked(Node* n, int64_t delta) {
  while (n->parent != 0) {
    Node* parent = node(n->parent);
    parent->sizes[parent->childIndex(n->id)] += delta;
    n = parent;
  }
}

BTree::Position BTree::lowerBoundLocked(const Entry& target) const {
  return seekLocked([&target](const Entry& e) { return e.compare(target) < 0; });
}

BTree::Position BTree::settleLocked(Node* leaf, size_t index) const {
  while (index >= leaf->keyCount()) {
    if (leaf->nextLeaf == 0) return Position{nullptr, 0};
    leaf = node(leaf->nextLeaf);
    index = 0;
  }
  return Position{leaf, index};
}

BTree::Position BTree::nextLocked(Position pos) const {
  return settleLocked(pos.leaf, pos.index + 1);
}

BTree::Position BTree::previousLocked(Position pos) const {
  Node* leaf = pos.leaf;
  size_t index = pos.index;
  if (leaf == nullptr) {
    leaf = node(root_id_);
    while (!leaf->isLeaf()) leaf = node(leaf->children.back());
    index = leaf->keyCount();
  }
  while (index == 0) {
    if (leaf->prevLeaf == 0) return Position{nullptr, 0};
    leaf = node(leaf->prevLeaf);
    index = leaf->keyCount();
  }
  return Position{leaf, index - 1};
}

bool BTree::searchLocked(const Value& key) const {
  Entry first(key, ObjectID());
  for (Position pos = lowerBoundLocked(first); pos.leaf != nullptr; pos = nextLocked(pos)) {
    const Value& stored = pos.leaf->entries[pos.index].key;
    if (CompareIndexKeys(stored, key) != 0) return false;
    if (stored.Equal(key)) return true;
  }
  return false;
}

Status BTree::Insert(const Value& key, const ObjectID& id) {
  WriterLock lock(&mu_);
  if (unique_ && searchLocked(key))
    return Status::InvalidArgument("duplicate key: " + ValueString(key));

  Entry entry(key, id);
  Node* leaf = findLeafLocked(entry);
  size_t position = leaf->findKeyPosition(entry);
  insertAt(leaf->entries, position, std::move(entry));
  ++size_;
  if (isIrregularNumber(key)) ++irregular_numbers_;
  addToAncestorsLocked(leaf, 1);
  if (leaf->keyCount() >= static_cast<size_t>(order_)) splitLeafLocked(leaf);
  return Status::OK();
}

void BTree::splitLeafLocked(Node* leaf) {
  Node* right = allocateNode(nodeTypeLeaf);
  moveTail(leaf->entries, leaf->keyCount() / 2, right->entries);

  right->nextLeaf = leaf->nextLeaf;
  right->prevLeaf = leaf->id;
  leaf->nextLeaf = right->id;
  if (right->nextLeaf != 0) {
    Node* after = node(right->nextLeaf);
    after->prevLeaf = right->id;
  }
  insertIntoParentLocked(leaf, right->entries.front(), right);
}

void BTree::insertIntoParentLocked(Node* left, Entry separator, Node* right) {
  if (left->id == root_id_) {
    Node* root = allocateNode(nodeTypeInternal);
    root->entries.push_back(std::move(separator));
    root->children = {left->id, right->id};
    root->sizes = {left->subtreeSize(), right->subtreeSize()};
    left->parent = root->id;
    right->parent = root->id;
    root_id_ = root->id;
    return;
  }
  Node* parent = node(left->parent);
  size_t i = parent->childIndex(left->id);
  insertAt(parent->entries, i, std::move(separator));
  insertAt(parent->children, i + 1, right->id);
  parent->sizes[i] = left->subtreeSize();
  insertAt(parent->sizes, i + 1, right->subtreeSize());
  right->parent = parent->id;
  if (parent->keyCount() >= static_cast<size_t>(order_)) splitInternalLocked(parent);
}

void BTree::splitInternalLocked(Node* n) {
  Node* right = allocateNode(nodeTypeInternal);
  size_t mid = n->keyCount() / 2;
  moveTail(n->entries, mid + 1, right->entries);
  Entry promoted = std::move(n->entries.back());
  n->entries.pop_back();
  moveTail(n->children, mid + 1, right->children);
  moveTail(n->sizes, mid + 1, right->sizes);
  for (uint64_t child : right->children) node(child)->parent = right->id;

  insertIntoParentLocked(n, std::move(promoted), right);
}

Status BTree::Delete(const Value& key, const ObjectID& id) {
  WriterLock lock(&mu_);
  Entry target(key, id);
  // Entries of equal rank and id differ at most in kind (an int32 and a
  // double 5 filed for the same document): find the Equal one.
  for (Position pos = lowerBoundLocked(target); pos.leaf != nullptr; pos = nextLocked(pos)) {
    const Entry& entry = pos.leaf->entries[pos.index];
    if (entry.compare(target) != 0) break;
    if (!entry.key.Equal(key)) continue;

    Node* n = pos.leaf;
    removeAt(n->entries, pos.index);
    --size_;
    if (isIrregularNumber(key)) --irregular_numbers_;
    addToAncestorsLocked(n, -1);
    if (n->id != root_id_ && n->keyCount() < minKeys()) rebalanceLocked(n);
    return Status::OK();
  }
  return Status::NotFound("key not found: " + ValueString(key));
}

void BTree::rebalanceLocked(Node* n) {
  if (n->id == root_id_) return;
  Node* parent = node(n->parent);
  size_t idx = parent->childIndex(n->id);
  if (idx > 0) {
    Node* left = node(parent->children[idx - 1]);
    if (left->keyCount() > minKeys()) {
      borrowFromLeftLocked(n, left, parent, idx);
    } else {
      mergeLeftLocked(n, left, parent, idx);
    }
  } else if (idx + 1 < parent->children.size()) {
    Node* right = node(parent->children[idx + 1]);
    if (right->keyCount() > minKeys()) {
      borrowFromRightLocked(n, right, parent, idx);
    } else {
      mergeRightLocked(n, right, parent, idx);
    }
  }
}

void BTree::borrowFromLeftLocked(Node* n, Node* left, Node* parent, size_t idx) {
  Entry& separator = parent->entries[idx - 1];
  if (n->isLeaf()) {
    insertAt(n->entries, 0, std::move(left->entries.back()));
    left->entries.pop_back();
    separator = n->entries.front();
    --parent->sizes[idx - 1];
    ++parent->sizes[idx];
  } else {
    insertAt(n->entries, 0, std::move(separator));
    uint64_t moved = left->children.back();
    int64_t moved_size = left->sizes.back();
    insertAt(n->children, 0, moved);
    insertAt(n->sizes, 0, moved_size);
    node(moved)->parent = n->id;
    separator = std::move(left->entries.back());
    left->entries.pop_back();
    left->children.pop_back();
    left->sizes.pop_back();
    parent->sizes[idx - 1] -= moved_size;
    parent->sizes[idx] += moved_size;
  }
}

void BTree::borrowFromRightLocked(Node* n, Node* right, Node* parent, size_t idx) {
  Entry& separator = parent->entries[idx];
  if (n->isLeaf()) {
    n->entries.push_back(std::move(right->entries.front()));
    removeAt(right->entries, 0);
    separator = right->entries.front();
    ++parent->sizes[idx];
    --parent->sizes[idx + 1];
  } else {
    n->entries.push_back(std::move(separator));
    uint64_t moved = right->children.front();
    int64_t moved_size = right->sizes.front();
    n->children.push_back(moved);
    n->sizes.push_back(moved_size);
    node(moved)->parent = n->id;
    separator = std::move(right->entries.front());
    removeAt(right->entries, 0);
    removeAt(right->children, 0);
    removeAt(right->sizes, 0);
    parent->sizes[idx] += moved_size;
    parent->sizes[idx + 1] -= moved_size;
  }
}

void BTree::mergeLeftLocked(Node* n, Node* left, Node* parent, size_t idx) {
  mergeRightLocked(left, n, parent, idx - 1);
}

// Merges `right` (child idx + 1 of parent) into n (child idx); right goes.
void BTree::mergeRightLocked(Node* n, Node* right, Node* parent, size_t idx) {
  if (n->isLeaf()) {
    moveTail(right->entries, 0, n->entries);
    n->nextLeaf = right->nextLeaf;
    if (n->nextLeaf != 0) {
      Node* after = node(n->nextLeaf);
      after->prevLeaf = n->id;
    }
  } else {
    n->entries.push_back(std::move(parent->entries[idx]));
    moveTail(right->entries, 0, n->entries);
    for (uint64_t child : right->children) {
      node(child)->parent = n->id;
      n->children.push_back(child);
    }
    moveTail(right->sizes, 0, n->sizes);
  }
  uint64_t gone = right->id;
  nodes_.Erase(gone);
  removeAt(parent->entries, idx);
  removeAt(parent->children, idx + 1);
  parent->sizes[idx] += parent->sizes[idx + 1];
  removeAt(parent->sizes, idx + 1);
  afterMergeLocked(parent, n);
}

void BTree::afterMergeLocked(Node* parent, Node* survivor) {
  if (parent->id == root_id_) {
    if (parent->entries.empty()) {
      root_id_ = survivor->id;
      survivor->parent = 0;
      uint64_t gone = parent->id;
      nodes_.Erase(gone);
    }
    return;
  }
  if (parent->keyCount() < minKeys()) rebalanceLocked(parent);
}

void BTree::ScanEqual(const Value& key, const Visitor& visit) const {
  ReaderLock lock(&mu_);
  Entry first(key, ObjectID());
  for (Position pos = lowerBoundLocked(first); pos.leaf != nullptr; pos = nextLocked(pos)) {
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
    if (range.lower && !isNaNKey(range.lower->value)) plan.lower = &range.lower->value;
    if (range.upper && !isNaNKey(range.upper->value)) plan.upper = &range.upper->value;
    return plan;
  }

  uint64_t classFloor() const { return static_cast<uint64_t>(key_class) << 60; }
  bool inClass(const Value& k) const { return IndexKeyClass(k) == key_class; }
  bool notAboveUpper(const Value& k) const {
    return upper == nullptr || CompareIndexKeys(k, *upper) <= 0;
  }
  bool notBelowLower(const Value& k) const {
    return lower == nullptr || CompareIndexKeys(k, *lower) >= 0;
  }

  // Whether every key that lies between the bounds by the key order lies in
  // the range: Compare must then agree with the key order, ties included,
  // on every such key against both bounds. It does within the classes
  // below; numbers agree when the bounds are doubles (an integer key
  // compares by its image as a double, which is how the order files it). A
  // NaN bound decides by its inclusiveness alone, so it rules this out.
  bool insideMeansContained() const {
    if ((range.lower && lower == nullptr) || (range.upper && upper == nullptr)) return false;
    if (key_class == kClassNumber) {
      return (lower == nullptr || lower->IsDouble()) && (upper == nullptr || upper->IsDouble());
    }
    return ClassOrdersLikeCompare(key_class);
  }
};

BTree::Position BTree::classStartLocked(int key_class) const {
  uint64_t floor = static_cast<uint64_t>(key_class) << 60;
  return seekLocked([floor](const Entry& e) { return e.prefix < floor; });
}

void BTree::ScanRange(const KeyRange& range, const Visitor& visit) const {
  std::optional<RangePlan> plan = RangePlan::Make(range);
  if (!plan) return;
  ReaderLock lock(&mu_);
  // Visits from `pos` while `keep_going(key)`; false when the visitor stopped.
  auto walk = [&](Position pos, const auto& keep_going) REQUIRES_SHARED(mu_) {
    for (; pos.leaf != nullptr; pos = nextLocked(pos)) {
      const Entry& entry = pos.leaf->entries[pos.index];
      if (!keep_going(entry.key)) return true;
      if (range.Contains(entry.key) && !visit(entry.key, entry.id)) return false;
    }
    return true;
  };
  auto in_range_order = [&](const Value& k) { return plan->inClass(k) && plan->notAboveUpper(k); };
  Position class_start = classStartLocked(plan->key_class);
  if (plan->lower == nullptr) {
    walk(class_start, in_range_order);
    return;
  }
  if (!walk(class_start, [&](const Value& k) { return plan->inClass(k) && isNaNKey(k); })) return;
  walk(lowerBoundLocked(Entry(*plan->lower, ObjectID())), in_range_order);
}

void BTree::ScanRangeDescending(const KeyRange& range, const Visitor& visit) const {
  std::optional<RangePlan> plan = RangePlan::Make(range);
  if (!plan) return;
  ReaderLock lock(&mu_);
  // Visits backwards from the entry before `after` while `keep_going(key)`;
  // false when the visitor stopped.
  auto walk_back = [&](Position after, const auto& keep_going) REQUIRES_SHARED(mu_) {
    for (Position pos = previousLocked(after); pos.leaf != nullptr; pos = previousLocked(pos)) {
      const Entry& entry = pos.leaf->entries[pos.index];
      if (!keep_going(entry.key)) return true;
      if (range.Contains(entry.key) && !visit(entry.key, entry.id)) return false;
    }
    return true;
  };
  Position past_upper =
      plan->upper != nullptr
          ? seekLocked([&](const Entry& e) { return CompareIndexKeys(e.key, *plan->upper) <= 0; })
          : classStartLocked(plan->key_class + 1);
  // Without a lower bound this walk reaches the NaN keys at the class start.
  bool more = walk_back(past_upper, [&](const Value& k) {
    return plan->inClass(k) && plan->notBelowLower(k);
  });
  if (!more || plan->lower == nullptr) return;
  Position past_nans = seekLocked([floor = plan->classFloor()](const Entry& e) {
    return e.prefix <= floor;  // a NaN's prefix is its class floor
  });
  walk_back(past_nans, [&](const Value& k) { return plan->inClass(k) && isNaNKey(k); });
}

int64_t BTree::CountRange(const KeyRange& range) const {
  std::optional<RangePlan> plan = RangePlan::Make(range);
  if (!plan) return 0;
  ReaderLock lock(&mu_);
  int64_t count = 0;
  // Counts from `pos` while `keep_going(key)`, key by key.
  auto walk = [&](Position pos, const auto& keep_going) REQUIRES_SHARED(mu_) {
    for (; pos.leaf != nullptr; pos = nextLocked(pos)) {
      const Value& key = pos.leaf->entries[pos.index].key;
      if (!keep_going(key)) return;
      if (range.Contains(key)) ++count;
    }
  };
  Position class_start = classStartLocked(plan->key_class);
  if (!plan->insideMeansContained()) {
    auto in_range_order = [&](const Value& k) { return plan->inClass(k) && plan->notAboveUpper(k); };
    if (plan->lower == nullptr) {
      walk(class_start, in_range_order);
    } else {
      walk(class_start, [&](const Value& k) { return plan->inClass(k) && isNaNKey(k); });
      walk(lowerBoundLocked(Entry(*plan->lower, ObjectID())), in_range_order);
    }
    return count;
  }
  // The key order decides the range: it holds the entries from the first
  // one inside the bounds to the first one past them, counted by their
  // ranks, and the NaN keys that Contains accepts.
  walk(class_start, [&](const Value& k) { return plan->inClass(k) && isNaNKey(k); });
  const uint64_t floor = plan->classFloor();
  const bool numbers = plan->key_class == kClassNumber;
  const uint64_t ceiling = static_cast<uint64_t>(plan->key_class + 1) << 60;
  int64_t first = plan->lower != nullptr
                      ? rankLocked([&](const Entry& e) {
                          int c = CompareIndexKeys(e.key, *plan->lower);
                          return c < 0 || (c == 0 && !range.lower->inclusive);
                        })
                      : rankLocked([&](const Entry& e) {
                          // a NaN's prefix is its class floor
                          return numbers ? e.prefix <= floor : e.prefix < floor;
                        });
  int64_t past = plan->upper != nullptr
                     ? rankLocked([&](const Entry& e) {
                         int c = CompareIndexKeys(e.key, *plan->upper);
                         return c < 0 || (c == 0 && range.upper->inclusive);
                       })
                     : rankLocked([ceiling](const Entry& e) { return e.prefix < ceiling; });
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
    out.leaf = n.isLeaf();
    for (const Entry& e : n.entries) {
      assert(e.prefix == IndexKeyPrefix(e.key));
      out.keys.push_back(e.key);
      out.ids.push_back(e.id);
    }
    out.children = n.children;
    out.sizes = n.sizes;
    out.parent = n.parent;
    out.next_leaf = n.nextLeaf;
    out.prev_leaf = n.prevLeaf;
  });
  return layout;
}

}  // namespace corvane
