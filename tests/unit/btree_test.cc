/*
 * Tests the BTree index. Each test builds trees with Insert and Delete and reads them back through
 * Inspect, which returns a TreeLayout of numbered nodes with keys, ids, children, subtree sizes
 * and leaf links. InvariantChecker walks that layout from the root to check node fill, order,
 * separator bounds, parent links, counts and the leaf chain, and returns the entries in chain
 * order. The randomized model test keeps a plain vector of (key, id) entries beside the tree and
 * compares the two after every step. Every tenth step it also compares equal, range and descending
 * scans and CountRange with the vector.
 */
#include "corvane/index/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "corvane/index/key_order.h"
#include "corvane/json/value_text.h"
#include "corvane/types/document_value.h"

namespace corvane {
namespace {

// Only byte 11 varies with n. Byte 0 is set so that even IdOf(0) differs from a default ObjectID.
ObjectID IdOf(uint8_t n) {
  std::array<uint8_t, ObjectID::kSize> bytes{};
  bytes[11] = n;
  bytes[0] = 1;  // never the zero id
  return ObjectID(bytes);
}

std::vector<int64_t> Int64Keys(const NodeLayout& n) {
  std::vector<int64_t> out;
  for (const Value& k : n.keys) out.push_back(k.AsInt64());
  return out;
}

struct Entry {
  Value key;
  ObjectID id;
};

// Total order over entries used to compare the tree with the model.
bool EntryLess(const Entry& a, const Entry& b) {
  // Keys that the index order ranks equal, and share an id, are then split by type and by text, so
  // that the tree's entries and the model's sort to the same sequence before they are paired up.
  if (int c = CompareIndexKeys(a.key, b.key); c != 0) return c < 0;
  if (a.id != b.id) return a.id < b.id;
  if (a.key.Type() != b.key.Type()) return a.key.Type() < b.key.Type();
  return ValueString(a.key) < ValueString(b.key);
}

// Equal keys (0 and -0) are interchangeable; NaN is only ever itself.
bool SameEntry(const Entry& a, const Entry& b) {
  // NaN is not Equal to itself, so two NaN keys match through their identical text instead.
  return a.id == b.id && a.key.Type() == b.key.Type() &&
         (a.key.Equal(b.key) || ValueString(a.key) == ValueString(b.key));
}

// The tree's own order: key first by CompareIndexKeys, then document id.
int CompareEntry(const Value& ak, const ObjectID& aid, const Value& bk, const ObjectID& bid) {
  if (int c = CompareIndexKeys(ak, bk); c != 0) return c;
  return aid < bid ? -1 : (bid < aid ? 1 : 0);
}

// Checks every structural rule of the tree and returns its entries in leaf
// chain order.
class InvariantChecker {
 public:
  // min_keys_ is order/2 rounded up: 2 for order 4, 3 for order 5.
  explicit InvariantChecker(const TreeLayout& t) : t_(t), min_keys_((t.order + 1) / 2) {}

  // Runs Walk from the root first, because Walk fills visited_ and leaves_, and CheckChain then
  // reads leaves_.
  std::vector<Entry> Check() {
    const NodeLayout* root = Find(t_.root_id);
    EXPECT_NE(root, nullptr);
    if (root == nullptr) return {};
    EXPECT_EQ(root->parent, 0u);
    Walk(*root, 0, nullptr, nullptr);
    // A node reached twice is flagged in Walk. A node never reached leaves visited_ short of the
    // node count.
    EXPECT_EQ(visited_.size(), t_.nodes.size()) << "orphaned or shared nodes";
    for (const auto& [id, n] : t_.nodes) {
      EXPECT_EQ(id, n.id);
      EXPECT_GE(id, 1u);
      EXPECT_LE(id, t_.node_count);
    }
    return CheckChain();
  }

 private:
  const NodeLayout* Find(uint64_t id) const {
    auto it = t_.nodes.find(id);
    return it == t_.nodes.end() ? nullptr : &it->second;
  }

  // `low`/`high`: the separators bracketing this subtree (null: unbounded).
  // Returns the number of entries in the subtree.
  size_t Walk(const NodeLayout& n, int depth, const Entry* low, const Entry* high) {
    EXPECT_TRUE(visited_.insert(n.id).second) << "node " << n.id << " reached twice";
    EXPECT_EQ(n.keys.size(), n.ids.size());
    bool root = n.id == t_.root_id;
    size_t count = n.keys.size();
    if (!root) {
      // Worked bounds: for order 4, a non-root leaf needs 2 entries and an inner node 1 key, with
      // at most 4 in either. For order 5, both need 2 and may hold up to 6.
      size_t lower =
          n.leaf ? static_cast<size_t>(t_.order / 2) : static_cast<size_t>(min_keys_ - 1);
      EXPECT_GE(count, std::max<size_t>(lower, 1)) << "node " << n.id;
      EXPECT_LE(count, static_cast<size_t>(2 * min_keys_)) << "node " << n.id;
    }
    // One verdict per node: per-entry assertions are slow under sanitizers.
    bool sorted = true;
    bool bracketed = true;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && CompareEntry(n.keys[i - 1], n.ids[i - 1], n.keys[i], n.ids[i]) > 0)
        sorted = false;
      // The bounds are inclusive, because a separator equals the first entry of its right child;
      // in the order-four walkthrough, separator 3 is the first key of leaf 2.
      if (low && CompareEntry(n.keys[i], n.ids[i], low->key, low->id) < 0) bracketed = false;
      if (high && CompareEntry(n.keys[i], n.ids[i], high->key, high->id) > 0) bracketed = false;
    }
    EXPECT_TRUE(sorted) << "node " << n.id << " unsorted";
    EXPECT_TRUE(bracketed) << "node " << n.id << " outside its separators";
    if (n.leaf) {
      EXPECT_TRUE(n.children.empty());
      EXPECT_TRUE(n.sizes.empty());
      // The first leaf reached sets the depth, and every later leaf must match it.
      if (leaf_depth_ < 0) leaf_depth_ = depth;
      EXPECT_EQ(depth, leaf_depth_) << "leaves at different depths";
      leaves_.push_back(&n);
      return count;
    }
    EXPECT_TRUE(root || count > 0);
    EXPECT_EQ(n.children.size(), count + 1) << "node " << n.id;
    EXPECT_EQ(n.sizes.size(), n.children.size()) << "node " << n.id;
    // Stops here on a wrong shape, because the loop below would otherwise index children or sizes
    // past their ends.
    if (n.children.size() != count + 1 || n.sizes.size() != count + 1) return 0;
    size_t total = 0;
    bool sizes_right = true;
    for (size_t i = 0; i <= count; ++i) {
      const NodeLayout* child = Find(n.children[i]);
      EXPECT_NE(child, nullptr) << "missing child " << n.children[i];
      if (child == nullptr) continue;
      EXPECT_EQ(child->parent, n.id) << "parent link of " << child->id;
      // The separators are read only when i is in range. Otherwise the bound this node received is
      // passed down unchanged.
      Entry lo_sep{i > 0 ? n.keys[i - 1] : Value(), i > 0 ? n.ids[i - 1] : ObjectID()};
      Entry hi_sep{i < count ? n.keys[i] : Value(), i < count ? n.ids[i] : ObjectID()};
      size_t size = Walk(*child, depth + 1, i > 0 ? &lo_sep : low, i < count ? &hi_sep : high);
      // Each stored size must equal the real number of entries below that child.
      if (n.sizes[i] != static_cast<int64_t>(size)) sizes_right = false;
      total += size;
    }
    EXPECT_TRUE(sizes_right) << "node " << n.id << " miscounts its children's entries";
    return total;
  }

  // Walk reaches leaves left to right, so leaves_ is the order the next_leaf and prev_leaf links
  // must follow, with 0 at both ends.
  std::vector<Entry> CheckChain() {
    std::vector<Entry> entries;
    if (leaves_.empty()) return entries;
    EXPECT_EQ(leaves_.front()->prev_leaf, 0u);
    EXPECT_EQ(leaves_.back()->next_leaf, 0u);
    for (size_t i = 0; i < leaves_.size(); ++i) {
      if (i + 1 < leaves_.size()) {
        EXPECT_EQ(leaves_[i]->next_leaf, leaves_[i + 1]->id);
        EXPECT_EQ(leaves_[i + 1]->prev_leaf, leaves_[i]->id);
      }
      for (size_t j = 0; j < leaves_[i]->keys.size(); ++j) {
        entries.push_back({leaves_[i]->keys[j], leaves_[i]->ids[j]});
      }
    }
    bool sorted = true;
    for (size_t i = 1; i < entries.size(); ++i) {
      if (CompareEntry(entries[i - 1].key, entries[i - 1].id, entries[i].key, entries[i].id) > 0) {
        sorted = false;
      }
    }
    EXPECT_TRUE(sorted) << "leaf chain out of order";
    return entries;
  }

  const TreeLayout& t_;
  const int min_keys_;
  std::set<uint64_t> visited_;
  std::vector<const NodeLayout*> leaves_;
  int leaf_depth_ = -1;
};

TEST(BTreeTest, OrderIsClamped) {
  // Orders are clamped into 4..256, so 2 becomes 4 and 1000 becomes 256. A new tree is a single
  // empty leaf with id 1.
  EXPECT_EQ(BTree("i", 2, false).Order(), 4);
  EXPECT_EQ(BTree("i", 1000, false).Order(), 256);
  EXPECT_EQ(BTree("i", 64, false).Order(), 64);
  BTree tree("name", 5, true);
  EXPECT_EQ(tree.Name(), "name");
  EXPECT_TRUE(tree.IsUnique());
  TreeLayout layout = tree.Inspect();
  EXPECT_EQ(layout.root_id, 1u);
  EXPECT_EQ(layout.node_count, 1u);
  ASSERT_EQ(layout.nodes.size(), 1u);
  EXPECT_TRUE(layout.nodes.at(1).leaf);
}

TEST(BTreeTest, OrderFourWalkthrough) {
  BTree tree("i", 4, true);
  for (int64_t k = 1; k <= 4; ++k) ASSERT_TRUE(tree.Insert(Value::Int64(k), IdOf(k)).Ok());
  TreeLayout t = tree.Inspect();
  // The fourth insert fills the leaf to order entries and splits it. Node 2 takes the upper half,
  // and the new root 3 holds the separator 3, the right leaf's first key.
  EXPECT_EQ(t.root_id, 3u);
  EXPECT_EQ(Int64Keys(t.nodes.at(1)), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Int64Keys(t.nodes.at(2)), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(Int64Keys(t.nodes.at(3)), (std::vector<int64_t>{3}));
  EXPECT_EQ(t.nodes.at(3).children, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(t.nodes.at(1).next_leaf, 2u);
  EXPECT_EQ(t.nodes.at(2).prev_leaf, 1u);

  for (int64_t k = 5; k <= 6; ++k) ASSERT_TRUE(tree.Insert(Value::Int64(k), IdOf(k)).Ok());
  t = tree.Inspect();
  // Key 5 grows leaf 2 to {3,4,5}, and key 6 fills it to four, so it splits off node 4 with {5,6}.
  // The root gains separator 5.
  EXPECT_EQ(Int64Keys(t.nodes.at(2)), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(Int64Keys(t.nodes.at(4)), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(Int64Keys(t.nodes.at(3)), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(t.nodes.at(4).parent, 3u);

  ASSERT_TRUE(tree.Delete(Value::Int64(5), IdOf(5)).Ok());
  t = tree.Inspect();
  // Removing 5 leaves node 4 with one entry, below order/2 = 2. It is merged into its left
  // sibling, the root drops separator 5, and leaf 2 becomes the end of the chain.
  EXPECT_EQ(t.nodes.size(), 3u);
  EXPECT_FALSE(t.nodes.contains(4));
  EXPECT_EQ(Int64Keys(t.nodes.at(1)), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Int64Keys(t.nodes.at(2)), (std::vector<int64_t>{3, 4, 6}));
  EXPECT_EQ(Int64Keys(t.nodes.at(3)), (std::vector<int64_t>{3}));
  EXPECT_EQ(t.nodes.at(2).next_leaf, 0u);
  EXPECT_EQ(tree.Size(), 5);
}

TEST(BTreeTest, UniqueRefusesEqualKeysOnly) {
  BTree tree("i", 4, true);
  ASSERT_TRUE(tree.Insert(Value::String("x"), IdOf(1)).Ok());
  Status dup = tree.Insert(Value::String("x"), IdOf(2));
  // The message shows the key's text.
  EXPECT_EQ(dup.Message(), "duplicate key: x");
  EXPECT_FALSE(dup.Is(kErrDuplicateKey));
  ASSERT_TRUE(tree.Insert(Value::Double(1), IdOf(3)).Ok());
  EXPECT_EQ(tree.Insert(Value::Double(1), IdOf(4)).Message(), "duplicate key: 1");
  // Equality never converts between kinds.
  EXPECT_TRUE(tree.Insert(Value::Int32(1), IdOf(5)).Ok());
  EXPECT_TRUE(tree.Insert(Value::Int64(1), IdOf(6)).Ok());
  EXPECT_EQ(tree.Size(), 4);
}

// Keys of several kinds must not hide one another: with strings filed
// between numbers, a repeated number is still found.
TEST(BTreeTest, UniqueHoldsAcrossMixedKinds) {
  BTree tree("i", 4, true);
  for (const Value& k : {Value::Double(1), Value::Double(2), Value::String("b"), Value::String("c"),
                         Value::Null(), Value::Boolean(true)}) {
    // Ids run 1 to 6 in insertion order, taken from the size before each insert.
    ASSERT_TRUE(tree.Insert(k, IdOf(static_cast<uint8_t>(tree.Size() + 1))).Ok());
  }
  EXPECT_EQ(tree.Insert(Value::Double(2), IdOf(20)).Message(), "duplicate key: 2");
  EXPECT_EQ(tree.Insert(Value::String("b"), IdOf(21)).Message(), "duplicate key: b");
  EXPECT_EQ(tree.Insert(Value::Null(), IdOf(22)).Message(), "duplicate key: null");
  EXPECT_TRUE(tree.Delete(Value::Double(1), IdOf(1)).Ok());
  // After a delete the key is free again, even under a new document id.
  EXPECT_TRUE(tree.Insert(Value::Double(1), IdOf(23)).Ok());
}

TEST(BTreeTest, DeleteNeedsKeyAndDocument) {
  BTree tree("i", 4, false);
  ASSERT_TRUE(tree.Insert(Value::Double(7), IdOf(1)).Ok());
  ASSERT_TRUE(tree.Insert(Value::Double(7), IdOf(2)).Ok());
  Status missing = tree.Delete(Value::Double(7), IdOf(3));
  EXPECT_EQ(missing.Message(), "key not found: 7");
  // An equal number of another kind is not the stored key, even though the message prints the same
  // "7".
  EXPECT_EQ(tree.Delete(Value::Int32(7), IdOf(1)).Message(), "key not found: 7");
  EXPECT_EQ(tree.Size(), 2);

  ASSERT_TRUE(tree.Delete(Value::Double(7), IdOf(2)).Ok());
  std::vector<ObjectID> left;
  tree.ScanEqual(Value::Double(7), [&](const Value&, const ObjectID& id) {
    left.push_back(id);
    return true;
  });
  EXPECT_EQ(left, std::vector<ObjectID>{IdOf(1)});
}

TEST(BTreeTest, EmptiedRootLeafStaysRoot) {
  BTree tree("i", 4, false);
  ASSERT_TRUE(tree.Insert(Value::String("a"), IdOf(1)).Ok());
  ASSERT_TRUE(tree.Delete(Value::String("a"), IdOf(1)).Ok());
  TreeLayout t = tree.Inspect();
  EXPECT_EQ(t.root_id, 1u);
  // The root stays node 1 with no keys, rather than the tree being emptied of nodes.
  EXPECT_TRUE(t.nodes.at(1).keys.empty());
  EXPECT_EQ(tree.Size(), 0);
  EXPECT_TRUE(tree.Insert(Value::String("a"), IdOf(1)).Ok());
}

TEST(BTreeTest, EqualKeysOfManyDocumentsSpanLeaves) {
  BTree tree("i", 4, false);
  for (uint8_t i = 1; i <= 40; ++i) ASSERT_TRUE(tree.Insert(Value::String("same"), IdOf(i)).Ok());
  // Every one of them can be found and deleted, whichever leaf holds it.
  for (uint8_t i = 1; i <= 40; i += 3)
    ASSERT_TRUE(tree.Delete(Value::String("same"), IdOf(i)).Ok());
  int found = 0;
  // The visitor returns the new count, which is never zero, so the scan never stops early.
  tree.ScanEqual(Value::String("same"), [&](const Value&, const ObjectID&) { return ++found; });
  EXPECT_EQ(found, 26);
  InvariantChecker(tree.Inspect()).Check();
}

TEST(BTreeTest, ScanStopsWhenVisitorSaysSo) {
  BTree tree("i", 4, false);
  for (uint8_t i = 1; i <= 20; ++i) ASSERT_TRUE(tree.Insert(Value::Double(i), IdOf(i)).Ok());
  std::vector<double> seen;
  // The false flag makes the bound exclusive, so the scan starts at 6. The visitor returns false
  // once three keys are seen, which ends the scan at 8.
  KeyRange range{KeyBound{Value::Double(5), false}, std::nullopt};
  tree.ScanRange(range, [&](const Value& k, const ObjectID&) {
    seen.push_back(k.AsDouble());
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<double>{6, 7, 8}));
}

// The key pool of the randomized test: a few of every kind, with repeats.
std::vector<Value> KeyPool(int numbers) {
  // For each i, the pool holds equal numbers of three kinds (Double, Int32, Int64) and a Double
  // halfway between. Repeats and ties between kinds therefore come up often.
  std::vector<Value> pool;
  for (int i = -3; i < numbers; ++i) {
    pool.push_back(Value::Double(i));
    pool.push_back(Value::Double(i + 0.5));
    pool.push_back(Value::Int32(i));
    pool.push_back(Value::Int64(i));
  }
  // These are the special doubles: NaN, negative zero (which equals 0) and infinity.
  pool.push_back(Value::Double(std::nan("")));
  pool.push_back(Value::Double(-0.0));
  pool.push_back(Value::Double(INFINITY));
  for (char c = 'a'; c <= 'p'; ++c) {
    pool.push_back(Value::String(std::string(1, c)));
    pool.push_back(Value::String(std::string(2, c)));
  }
  pool.push_back(Value::String(""));
  pool.push_back(Value::String("\xff"));
  pool.push_back(Value::Boolean(false));
  pool.push_back(Value::Boolean(true));
  pool.push_back(Value::Null());
  pool.push_back(Value::DateTime(0));
  pool.push_back(Value::DateTime(-5));
  pool.push_back(Value::ObjectId(IdOf(9)));
  pool.push_back(Value::Binary(0, "ab"));
  for (int i = 0; i < 3; ++i) {
    auto doc = DocumentValue::Make();
    doc->Put("k", Value::Double(i));
    pool.push_back(Value::Document(doc));
    pool.push_back(Value::Array(ArrayValue::Make({Value::Double(i), Value::String("x")})));
  }
  return pool;
}

// The order is total and the prefixes never contradict it.
TEST(IndexKeyOrderTest, PrefixesAgreeWithTheOrder) {
  std::vector<Value> pool = KeyPool(25);
  // 2^60 and 2^60+1 cannot both be held exactly as doubles. Those two, and the three strings
  // sharing their first seven characters, test keys whose prefixes cannot tell them apart.
  pool.push_back(Value::Int64(int64_t{1} << 60));
  pool.push_back(Value::Int64((int64_t{1} << 60) + 1));
  pool.push_back(Value::String("abcdefgh"));
  pool.push_back(Value::String("abcdefgi"));
  pool.push_back(Value::String("abcdefg"));
  for (const Value& a : pool) {
    EXPECT_EQ(CompareIndexKeys(a, a), 0) << ValueString(a);
    for (const Value& b : pool) {
      int c = CompareIndexKeys(a, b);
      // Swapping the arguments must flip the sign, so that no pair of keys ranks both ways.
      EXPECT_EQ(c, -CompareIndexKeys(b, a)) << ValueString(a) << " vs " << ValueString(b);
      // A strictly smaller prefix must decide the order; equal prefixes prove nothing.
      if (IndexKeyPrefix(a) < IndexKeyPrefix(b)) {
        EXPECT_LT(c, 0) << ValueString(a) << " vs " << ValueString(b);
      }
      if (a.Equal(b)) {
        EXPECT_EQ(c, 0) << ValueString(a) << " vs " << ValueString(b);
      }
      Result<int> by_value = a.Compare(b);
      // Where Compare can rank two keys and both orders call them unequal, they must agree
      // exactly.
      if (by_value.Ok() && *by_value != 0 && c != 0) {
        EXPECT_EQ(c, *by_value) << ValueString(a) << " vs " << ValueString(b);
      }
    }
  }
}

struct TreeCase {
  int order;
  bool unique;
};

class BTreeModelTest : public ::testing::TestWithParam<TreeCase> {};

// Checks the layout first, then the counts. Both lists are then sorted with EntryLess and paired
// entry by entry with SameEntry, since ties may sit in any order inside the tree.
void ExpectMatchesModel(const BTree& tree, std::vector<Entry> model) {
  std::vector<Entry> entries = InvariantChecker(tree.Inspect()).Check();
  ASSERT_EQ(entries.size(), model.size());
  ASSERT_EQ(tree.Size(), static_cast<int64_t>(model.size()));
  std::sort(entries.begin(), entries.end(), EntryLess);
  std::sort(model.begin(), model.end(), EntryLess);
  auto mismatch = std::mismatch(entries.begin(), entries.end(), model.begin(), SameEntry);
  ASSERT_TRUE(mismatch.first == entries.end())
      << "entry " << (mismatch.first - entries.begin()) << " differs from the model";
}

void ExpectScansMatchModel(const BTree& tree, const std::vector<Entry>& model,
                           const std::vector<Value>& pool, std::mt19937& rng) {
  // Keys are drawn from the pool, so some are absent from the tree and some are held under many
  // ids.
  auto pick = [&] { return pool[rng() % pool.size()]; };
  auto check = [&](const std::vector<Entry>& got, std::vector<Entry> want, const char* what) {
    // The scan must return entries in (key, id) order; only after that are they sorted to compare
    // with the model as a multiset.
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_LE(CompareEntry(got[i - 1].key, got[i - 1].id, got[i].key, got[i].id), 0) << what;
    }
    std::vector<Entry> sorted = got;
    std::sort(sorted.begin(), sorted.end(), EntryLess);
    std::sort(want.begin(), want.end(), EntryLess);
    ASSERT_EQ(sorted.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(SameEntry(sorted[i], want[i])) << what;
  };
  auto collect = [](std::vector<Entry>& out) {
    return [&out](const Value& k, const ObjectID& id) {
      out.push_back({k, id});
      return true;
    };
  };

  Value key = pick();
  std::vector<Entry> got;
  std::vector<Entry> want;
  tree.ScanEqual(key, collect(got));
  for (const Entry& e : model) {
    if (e.key.Equal(key)) want.push_back(e);
  }
  check(got, want, "equal");

  KeyRange range;
  // Shape 0 gives a lower bound only, shape 1 an upper bound only, and shape 2 both. Each bound is
  // inclusive or exclusive at random.
  int shape = static_cast<int>(rng() % 3);
  if (shape != 1) range.lower = KeyBound{pick(), rng() % 2 == 0};
  if (shape != 0) range.upper = KeyBound{pick(), rng() % 2 == 0};
  got.clear();
  want.clear();
  tree.ScanRange(range, collect(got));
  for (const Entry& e : model) {
    if (range.Contains(e.key)) want.push_back(e);
  }
  check(got, want, "range");

  // The descending walk visits the same entries in exactly the reverse
  // order, and the count agrees with the walk.
  std::vector<Entry> backwards;
  tree.ScanRangeDescending(range, collect(backwards));
  std::reverse(backwards.begin(), backwards.end());
  ASSERT_EQ(backwards.size(), got.size()) << "descending";
  EXPECT_TRUE(std::equal(backwards.begin(), backwards.end(), got.begin(), SameEntry))
      << "descending";
  EXPECT_EQ(tree.CountRange(range), static_cast<int64_t>(got.size()));
  // Where the tree promises the order of Compare, consecutive keys obey it.
  if (tree.KeyOrderFollowsCompare(range)) {
    auto out_of_order = [](const Entry& a, const Entry& b) {
      Result<int> c = a.key.Compare(b.key);
      return !c.Ok() || *c > 0;
    };
    auto bad = std::adjacent_find(got.begin(), got.end(), out_of_order);
    EXPECT_TRUE(bad == got.end()) << ValueString(bad->key) << " before "
                                  << ValueString((bad + 1)->key);
  }
}

TEST_P(BTreeModelTest, RandomOperationsKeepEveryInvariant) {
  const TreeCase tc = GetParam();
  // The seed is fixed per case (order 4 unique gives 9), so a failing run repeats the same steps.
  std::mt19937 rng(static_cast<uint32_t>(tc.order * 2 + tc.unique));
  // The large orders get twice their order in numbers, so the pool holds enough distinct keys to
  // fill many nodes.
  const std::vector<Value> pool = KeyPool(tc.order >= 64 ? 2 * tc.order : 25);
  BTree tree("model", tc.order, tc.unique);
  std::vector<Entry> model;

  const int steps = 2000;
  for (int step = 0; step < steps; ++step) {
    // Grow for the first half, shrink in the second, so that both splits
    // and merges run at every depth.
    bool grow = step < steps / 2 ? rng() % 4 != 0 : rng() % 4 == 0;
    if (grow) {
      // Ids range over 1 to 40, so the same key and id pair can be drawn again.
      Entry e{pool[rng() % pool.size()], IdOf(static_cast<uint8_t>(rng() % 40 + 1))};
      bool taken = std::any_of(model.begin(), model.end(),
                               [&](const Entry& m) { return m.key.Equal(e.key); });
      Status s = tree.Insert(e.key, e.id);
      // In a unique tree, any Equal key already present makes the insert fail, whatever its id,
      // and the model stays unchanged.
      if (tc.unique && taken) {
        ASSERT_EQ(s.Message(), "duplicate key: " + ValueString(e.key)) << "step " << step;
      } else {
        ASSERT_TRUE(s.Ok()) << "step " << step << ": " << s.Message();
        model.push_back(e);
      }
    } else {
      // Three times in four this picks a stored entry; otherwise it picks a random pair that may
      // not be stored, to exercise the not-found path.
      Entry e = !model.empty() && rng() % 4 != 0
                    ? model[rng() % model.size()]
                    : Entry{pool[rng() % pool.size()], IdOf(static_cast<uint8_t>(rng() % 40 + 1))};
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const Entry& m) { return m.id == e.id && m.key.Equal(e.key); });
      Status s = tree.Delete(e.key, e.id);
      if (it == model.end()) {
        ASSERT_EQ(s.Message(), "key not found: " + ValueString(e.key)) << "step " << step;
      } else {
        ASSERT_TRUE(s.Ok()) << "step " << step << ": " << s.Message();
        model.erase(it);
      }
    }
    ExpectMatchesModel(tree, model);
    // This stops at the first step that broke something, so the report names it.
    if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
    if (step % 10 == 0) ExpectScansMatchModel(tree, model, pool, rng);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, BTreeModelTest,
                         ::testing::Values(TreeCase{4, false}, TreeCase{4, true},
                                           TreeCase{5, false}, TreeCase{5, true},
                                           TreeCase{64, false}, TreeCase{64, true},
                                           TreeCase{256, false}, TreeCase{256, true}),
                         [](const auto& info) {
                           // Names come out as, for example, Order64Unique or Order5Shared.
                           return "Order" + std::to_string(info.param.order) +
                                  (info.param.unique ? "Unique" : "Shared");
                         });

}  // namespace
}  // namespace corvane
