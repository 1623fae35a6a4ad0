#include "corvane/index/btree.h"

#include <algorithm>
#include <mutex>
#include <cassert>
#include <utility>

#include "corvane/index/key_order.h"

namespace corvane {
namespace {

constexpr uint8_t nodeTypeInternal = 1;
constexpr uint8_t nodeTypeLeaf = 2;

int compareEntries(const Value& a_key, const ObjectID& a_id, const Value& b_key,
                   const ObjectID& b_id) {
  if (int c = CompareIndexKeys(a_key, b_key); c != 0) return c;
  return a_id < b_id ? -1 : (b_id < a_id ? 1 : 0);
}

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
  list.resize(from);
}

}  // namespace

// One node. Leaves hold the entries (keys[i], ids[i]); internal nodes hold
// separators (keys[i], ids[i]) and children.size() == keys.size() + 1, and
// child i holds entries e with separator i-1 <= e <= separator i.
struct BTree::Node {
  uint64_t id = 0;
  uint8_t nodeType = nodeTypeLeaf;
  std::vector<Value> keys;
  std::vector<ObjectID> ids;
  std::vector<uint64_t> children;
  uint64_t nextLeaf = 0;
  uint64_t prevLeaf = 0;
  uint64_t parent = 0;
  bool isDirty = true;  // set on every change; nothing in the system reads it yet

  bool isLeaf() const { return nodeType == nodeTypeLeaf; }

  // In a leaf, the first entry not before (key, id); in an internal node,
  // the first separator after it, whose index is also the child to descend.
  size_t findKeyPosition(const Value& key, const ObjectID& id) const {
    size_t lo = 0;
    size_t hi = keys.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int c = compareEntries(keys[mid], ids[mid], key, id);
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
  auto it = nodes_.find(id);
  assert(it != nodes_.end());
  return it->second.get();
}

BTree::Node* BTree::allocateNode(uint8_t node_type) {
  auto n = std::make_unique<Node>();
  n->id = ++node_count_;
  n->nodeType = node_type;
  // Room for a full node, plus the one entry that makes it split.
  n->keys.reserve(static_cast<size_t>(order_) + 1);
  n->ids.reserve(static_cast<size_t>(order_) + 1);
  if (node_type == nodeTypeInternal) n->children.reserve(static_cast<size_t>(order_) + 2);
  Node* raw = n.get();
  nodes_.emplace(raw->id, std::move(n));
  return raw;
}

int64_t BTree::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

BTree::Node* BTree::findLeafLocked(const Value& key, const ObjectID& id) const {
  Node* n = node(root_id_);
  while (!n->isLeaf()) n = node(n->children[n->findKeyPosition(key, id)]);
  return n;
}

template <typename Before>
BTree::Position BTree::seekLocked(const Before& before) const {
  auto first_not_before = [&before](const Node* n) {
    size_t lo = 0;
    size_t hi = n->keys.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (before(n->keys[mid], n->ids[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  const Node* n = node(root_id_);
  while (!n->isLeaf()) n = node(n->children[first_not_before(n)]);
  return settleLocked(n, first_not_before(n));
}

BTree::Position BTree::settleLocked(const Node* leaf, size_t index) const {
  while (index >= leaf->keys.size()) {
    if (leaf->nextLeaf == 0) return Position{nullptr, 0};
    leaf = node(leaf->nextLeaf);
    index = 0;
  }
  return Position{leaf, index};
}

BTree::Position BTree::nextLocked(Position pos) const {
  return settleLocked(pos.leaf, pos.index + 1);
}

bool BTree::searchLocked(const Value& key) const {
  static const ObjectID kFirstID;
  Position pos = seekLocked([&key](const Value& k, const ObjectID& id) {
    return compareEntries(k, id, key, kFirstID) < 0;
  });
  for (; pos.leaf != nullptr; pos = nextLocked(pos)) {
    const Value& stored = pos.leaf->keys[pos.index];
    if (CompareIndexKeys(stored, key) != 0) return false;
    if (stored.Equal(key)) return true;
  }
  return false;
}

Status BTree::Insert(const Value& key, const ObjectID& id) {
  std::unique_lock lock(mu_);
  if (unique_ && searchLocked(key)) return Status::Error("duplicate key: " + key.String());

  Node* leaf = findLeafLocked(key, id);
  size_t p = leaf->findKeyPosition(key, id);
  insertAt(leaf->keys, p, key);
  insertAt(leaf->ids, p, id);
  leaf->isDirty = true;
  ++size_;
  if (leaf->keys.size() >= static_cast<size_t>(order_)) splitLeafLocked(leaf);
  return Status::OK();
}

void BTree::splitLeafLocked(Node* leaf) {
  Node* right = allocateNode(nodeTypeLeaf);
  size_t mid = leaf->keys.size() / 2;
  moveTail(leaf->keys, mid, right->keys);
  moveTail(leaf->ids, mid, right->ids);

  right->nextLeaf = leaf->nextLeaf;
  right->prevLeaf = leaf->id;
  leaf->nextLeaf = right->id;
  if (right->nextLeaf != 0) {
    Node* after = node(right->nextLeaf);
    after->prevLeaf = right->id;
    after->isDirty = true;
  }
  leaf->isDirty = true;
  right->isDirty = true;
  insertIntoParentLocked(leaf, right->keys.front(), right->ids.front(), right);
}

void BTree::insertIntoParentLocked(Node* left, const Value& key, const ObjectID& id,
                                   Node* right) {
  if (left->id == root_id_) {
    Node* root = allocateNode(nodeTypeInternal);
    root->keys.push_back(key);
    root->ids.push_back(id);
    root->children = {left->id, right->id};
    left->parent = root->id;
    right->parent = root->id;
    left->isDirty = true;
    right->isDirty = true;
    root_id_ = root->id;
    return;
  }
  Node* parent = node(left->parent);
  size_t i = parent->childIndex(left->id);
  insertAt(parent->keys, i, key);
  insertAt(parent->ids, i, id);
  insertAt(parent->children, i + 1, right->id);
  right->parent = parent->id;
  right->isDirty = true;
  parent->isDirty = true;
  if (parent->keys.size() >= static_cast<size_t>(order_)) splitInternalLocked(parent);
}

void BTree::splitInternalLocked(Node* n) {
  Node* right = allocateNode(nodeTypeInternal);
  size_t mid = n->keys.size() / 2;
  Value promoted_key = std::move(n->keys[mid]);
  ObjectID promoted_id = n->ids[mid];

  moveTail(n->keys, mid + 1, right->keys);
  moveTail(n->ids, mid + 1, right->ids);
  n->keys.resize(mid);
  n->ids.resize(mid);
  moveTail(n->children, mid + 1, right->children);
  for (uint64_t child : right->children) node(child)->parent = right->id;

  n->isDirty = true;
  right->isDirty = true;
  insertIntoParentLocked(n, promoted_key, promoted_id, right);
}

Status BTree::Delete(const Value& key, const ObjectID& id) {
  std::unique_lock lock(mu_);
  Position pos = seekLocked([&](const Value& k, const ObjectID& entry_id) {
    return compareEntries(k, entry_id, key, id) < 0;
  });
  // Entries of equal rank and id differ at most in kind (an int32 and a
  // double 5 filed for the same document): find the Equal one.
  for (; pos.leaf != nullptr; pos = nextLocked(pos)) {
    const Node* leaf = pos.leaf;
    if (compareEntries(leaf->keys[pos.index], leaf->ids[pos.index], key, id) != 0) break;
    if (!leaf->keys[pos.index].Equal(key)) continue;

    Node* n = node(leaf->id);
    removeAt(n->keys, pos.index);
    removeAt(n->ids, pos.index);
    n->isDirty = true;
    --size_;
    if (n->id != root_id_ && n->keys.size() < minKeys()) rebalanceLocked(n);
    return Status::OK();
  }
  return Status::Error("key not found: " + key.String());
}

void BTree::rebalanceLocked(Node* n) {
  if (n->id == root_id_) return;
  Node* parent = node(n->parent);
  size_t idx = parent->childIndex(n->id);
  if (idx > 0) {
    Node* left = node(parent->children[idx - 1]);
    if (left->keys.size() > minKeys()) {
      borrowFromLeftLocked(n, left, parent, idx);
    } else {
      mergeLeftLocked(n, left, parent, idx);
    }
  } else if (idx + 1 < parent->children.size()) {
    Node* right = node(parent->children[idx + 1]);
    if (right->keys.size() > minKeys()) {
      borrowFromRightLocked(n, right, parent, idx);
    } else {
      mergeRightLocked(n, right, parent, idx);
    }
  }
}

void BTree::borrowFromLeftLocked(Node* n, Node* left, Node* parent, size_t idx) {
  size_t s = idx - 1;
  if (n->isLeaf()) {
    insertAt(n->keys, 0, std::move(left->keys.back()));
    insertAt(n->ids, 0, left->ids.back());
    left->keys.pop_back();
    left->ids.pop_back();
    parent->keys[s] = n->keys.front();
    parent->ids[s] = n->ids.front();
  } else {
    insertAt(n->keys, 0, std::move(parent->keys[s]));
    insertAt(n->ids, 0, parent->ids[s]);
    uint64_t moved = left->children.back();
    insertAt(n->children, 0, moved);
    node(moved)->parent = n->id;
    parent->keys[s] = std::move(left->keys.back());
    parent->ids[s] = left->ids.back();
    left->keys.pop_back();
    left->ids.pop_back();
    left->children.pop_back();
  }
  n->isDirty = true;
  left->isDirty = true;
  parent->isDirty = true;
}

void BTree::borrowFromRightLocked(Node* n, Node* right, Node* parent, size_t idx) {
  size_t s = idx;
  if (n->isLeaf()) {
    n->keys.push_back(std::move(right->keys.front()));
    n->ids.push_back(right->ids.front());
    removeAt(right->keys, 0);
    removeAt(right->ids, 0);
    parent->keys[s] = right->keys.front();
    parent->ids[s] = right->ids.front();
  } else {
    n->keys.push_back(std::move(parent->keys[s]));
    n->ids.push_back(parent->ids[s]);
    uint64_t moved = right->children.front();
    n->children.push_back(moved);
    node(moved)->parent = n->id;
    parent->keys[s] = std::move(right->keys.front());
    parent->ids[s] = right->ids.front();
    removeAt(right->keys, 0);
    removeAt(right->ids, 0);
    removeAt(right->children, 0);
  }
  n->isDirty = true;
  right->isDirty = true;
  parent->isDirty = true;
}

void BTree::mergeLeftLocked(Node* n, Node* left, Node* parent, size_t idx) {
  mergeRightLocked(left, n, parent, idx - 1);
}

// Merges `right` (child idx + 1 of parent) into n (child idx); right goes.
void BTree::mergeRightLocked(Node* n, Node* right, Node* parent, size_t idx) {
  size_t s = idx;
  if (n->isLeaf()) {
    moveTail(right->keys, 0, n->keys);
    moveTail(right->ids, 0, n->ids);
    n->nextLeaf = right->nextLeaf;
    if (n->nextLeaf != 0) {
      Node* after = node(n->nextLeaf);
      after->prevLeaf = n->id;
      after->isDirty = true;
    }
  } else {
    n->keys.push_back(std::move(parent->keys[s]));
    n->ids.push_back(parent->ids[s]);
    moveTail(right->keys, 0, n->keys);
    moveTail(right->ids, 0, n->ids);
    for (uint64_t child : right->children) {
      node(child)->parent = n->id;
      n->children.push_back(child);
    }
  }
  n->isDirty = true;
  uint64_t gone = right->id;
  nodes_.erase(gone);
  removeAt(parent->keys, s);
  removeAt(parent->ids, s);
  removeAt(parent->children, s + 1);
  parent->isDirty = true;
  afterMergeLocked(parent, n);
}

void BTree::afterMergeLocked(Node* parent, Node* survivor) {
  if (parent->id == root_id_) {
    if (parent->keys.empty()) {
      root_id_ = survivor->id;
      survivor->parent = 0;
      survivor->isDirty = true;
      uint64_t gone = parent->id;
      nodes_.erase(gone);
    }
    return;
  }
  if (parent->keys.size() < minKeys()) rebalanceLocked(parent);
}

void BTree::ScanEqual(const Value& key, const Visitor& visit) const {
  static const ObjectID kFirstID;
  std::shared_lock lock(mu_);
  Position pos = seekLocked([&key](const Value& k, const ObjectID& id) {
    return compareEntries(k, id, key, kFirstID) < 0;
  });
  for (; pos.leaf != nullptr; pos = nextLocked(pos)) {
    const Value& stored = pos.leaf->keys[pos.index];
    if (CompareIndexKeys(stored, key) != 0) return;
    if (stored.Equal(key) && !visit(stored, pos.leaf->ids[pos.index])) return;
  }
}

void BTree::ScanRange(const KeyRange& range, const Visitor& visit) const {
  if (!range.lower && !range.upper) return;
  // Compare succeeds only within one class, and a NaN bound ties with every
  // number, so the walk covers the bounds' class from the lower bound (or
  // the class start) to the upper bound (or the class end); NaN keys, which
  // sort first in their class, are visited too. Contains decides.
  const Value& any_bound = range.lower ? range.lower->value : range.upper->value;
  int key_class = IndexKeyClass(any_bound);
  if (range.lower && range.upper &&
      IndexKeyClass(range.lower->value) != IndexKeyClass(range.upper->value)) {
    return;
  }
  auto usable = [](const std::optional<KeyBound>& b) {
    return b && !(b->value.IsDouble() && b->value.AsDouble() != b->value.AsDouble());
  };
  bool has_lower = usable(range.lower);
  bool has_upper = usable(range.upper);

  std::shared_lock lock(mu_);
  auto is_nan = [](const Value& k) { return k.IsDouble() && k.AsDouble() != k.AsDouble(); };
  auto in_class = [key_class](const Value& k) { return IndexKeyClass(k) == key_class; };
  auto below_upper = [&](const Value& k) {
    return !has_upper || CompareIndexKeys(k, range.upper->value) <= 0;
  };
  // Visits from `pos` while `keep_going(key)`; false when the visitor stopped.
  auto walk = [&](Position pos, const auto& keep_going) {
    for (; pos.leaf != nullptr; pos = nextLocked(pos)) {
      const Value& k = pos.leaf->keys[pos.index];
      if (!keep_going(k)) return true;
      if (range.Contains(k) && !visit(k, pos.leaf->ids[pos.index])) return false;
    }
    return true;
  };

  Position class_start = seekLocked([key_class](const Value& k, const ObjectID&) {
    return IndexKeyClass(k) < key_class;
  });
  if (!has_lower) {
    walk(class_start, [&](const Value& k) { return in_class(k) && below_upper(k); });
    return;
  }
  if (!walk(class_start, [&](const Value& k) { return in_class(k) && is_nan(k); })) return;
  static const ObjectID kFirstID;
  const Value& lower = range.lower->value;
  Position from = seekLocked([&](const Value& k, const ObjectID& id) {
    return compareEntries(k, id, lower, kFirstID) < 0;
  });
  walk(from, [&](const Value& k) { return in_class(k) && below_upper(k); });
}

TreeLayout BTree::Inspect() const {
  std::shared_lock lock(mu_);
  TreeLayout layout;
  layout.root_id = root_id_;
  layout.node_count = node_count_;
  layout.order = order_;
  for (const auto& [id, n] : nodes_) {
    NodeLayout& out = layout.nodes[id];
    out.id = n->id;
    out.leaf = n->isLeaf();
    out.keys = n->keys;
    out.ids = n->ids;
    out.children = n->children;
    out.parent = n->parent;
    out.next_leaf = n->nextLeaf;
    out.prev_leaf = n->prevLeaf;
    out.dirty = n->isDirty;
  }
  return layout;
}

}  // namespace corvane
