// The top-level fields a filter or a pipeline reads: tables of expected
// lists, and randomized checks that documents restricted to those fields
// give the same results as the whole documents.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corvane/engine/stored_form.h"
#include "corvane/query/filter.h"
#include "corvane/query/pipeline.h"
#include "query_test_support.h"

namespace corvane {
namespace {

using test::Doc;
using test::Json;
using test::Val;
using Names = std::optional<std::vector<std::string>>;

// Compiles the filter text and returns TopLevelFields. A compile failure is reported through the
// EXPECT and gives nullopt, so the caller's comparison with a list fails as well.
Names FilterFields(const char* query) {
  Result<Filter> filter = CompileFilter(*Doc(query));
  EXPECT_TRUE(filter.Ok()) << query;
  return filter.Ok() ? filter->TopLevelFields() : Names();
}

// The stage text must parse as a JSON array. A nullopt result is also what several table cases
// expect from InputFields, so a compile failure is told apart only by the EXPECT here.
Names PipelineFields(const std::string& stages) {
  Result<Pipeline> pipeline = CompilePipeline(*Val(stages).AsArray());
  EXPECT_TRUE(pipeline.Ok()) << stages;
  return pipeline.Ok() ? pipeline->InputFields() : Names();
}

// `doc` holding only the fields named in `names`, replacing what `out` held.
void Restrict(const DocumentValue& doc, const std::vector<std::string>& names, DocumentValue* out) {
  *out = DocumentValue();
  // Names the document lacks stay missing rather than becoming null, so `$exists` and equality
  // with null see the same thing on the restricted copy as on the whole document.
  for (const std::string& name : names) {
    if (const Value* v = doc.Find(name)) out->Put(name, *v);
  }
}

TEST(InputFieldsTest, FilterTable) {
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // Lists are sorted and hold each name once, and a dotted path counts as the part before its
  // first dot. In the fourth case, "" and ".x" both give "", and "a..b" gives "a".
  const Case cases[] = {
      {R"({})", {}},
      {R"({"b": 1, "a": {"$gt": 2, "$lt": 5}})", {"a", "b"}},
      {R"({"a.b.c": 1, "a.d": {"$exists": false}, "a": {"$size": 1}})", {"a"}},
      {R"({"": 1, ".x": 2, "a..b": 3})", {"", "a"}},
      // Logical operators at any depth read the union of their branches.
      {R"({"$or": [{"x": 1}, {"y.z": {"$ne": 1}}], "$nor": [{"w": {"$in": [1]}}],
           "$not": {"$and": [{"v": {"$nin": [2]}}, {"u": {"$all": [3]}}]}})",
       {"u", "v", "w", "x", "y"}},
      // "$elemMatch" reads the array's elements, not top-level fields.
      {R"({"arr": {"$elemMatch": {"q": 1, "r.s": {"$gt": 0}}}})", {"arr"}},
      {R"({"s": {"$regex": "^a", "$options": "i"}, "m": {"$mod": [2, 1]}})", {"m", "s"}},
  };
  // The expected list is wrapped in Names so that an unexpected nullopt also fails.
  for (const Case& c : cases) EXPECT_EQ(FilterFields(c.query), Names(c.expected)) << c.query;
}

// Wraps a braced list as Names, so rows in the pipeline table can mix lists with std::nullopt in
// one column.
Names Fields(std::vector<std::string> names) { return names; }

// The list cases all end at a `$group` reached through `$match` stages alone, and their lists are
// the union of the matches' fields, the key's path and each accumulator's path. The nullopt cases
// have no group, or have a sort, project or unwind ahead of it.
TEST(InputFieldsTest, PipelineTable) {
  struct Case {
    const char* stages;
    Names expected;
  };
  const Case cases[] = {
      {R"([{"$group": {"_id": "city", "n": {"$sum": 1}}}])", Fields({"city"})},
      // Accumulators without a path, unknown ones and a key that is not a
      // path read nothing.
      {R"([{"$group": {"_id": "", "n": {"$sum": 1}, "p": {"$push": 2}, "u": {"$median": "z"}}}])",
       Fields({})},
      {R"([{"$match": {"b": 1}}, {"$match": {"a.x": {"$gt": 1}}},
           {"$group": {"_id": "c.d", "s": {"$sum": "e"}, "f": {"$first": "g.h"},
                       "l": {"$last": "b"}, "m": {"$min": "i"}, "x": {"$max": "j"},
                       "p": {"$push": "k"}, "t": {"$addToSet": "l"}, "v": {"$avg": "e"}}},
           {"$sort": {"_id": 1}}, {"$project": {"s": 1}}])",
       Fields({"a", "b", "c", "e", "g", "i", "j", "k", "l"})},
      // Within one element "$group" runs before "$match".
      {R"([{"$match": {"a": 1}, "$group": {"_id": "b"}}])", Fields({"b"})},
      // A second group reads the first one's output, not the input.
      {R"([{"$group": {"_id": "a"}}, {"$group": {"_id": "b"}}])", Fields({"a"})},
      {R"([])", std::nullopt},
      {R"([{"$match": {"a": 1}}])", std::nullopt},
      {R"([{"$sort": {"a": 1}}, {"$group": {"_id": "a"}}])", std::nullopt},
      {R"([{"$match": {"a": 1}}, {"$project": {"a": 1}}, {"$group": {"_id": "a"}}])", std::nullopt},
      {R"([{"$unwind": "a"}, {"$group": {"_id": "a"}}])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PipelineFields(c.stages), c.expected) << c.stages;
}

// Random documents, filters and pipelines over a few field names, written
// as JSON text so that a failure prints readably.
class Generator {
 public:
  // A fixed seed makes every run produce the same sequence, so a failing input printed by a test
  // can be reproduced.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Each of the five fields is present 70% of the time. Values nest at most two levels below the
  // field, and the std::map puts the keys in name order.
  std::string Document() {
    std::map<std::string, std::string> fields;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      if (Chance(70)) fields[name] = Field(2);
    }
    return Object(fields);
  }

  // Gives one or two entries. The map lets a repeated field or operator overwrite the earlier one,
  // so there may be fewer than `count`. `depth` bounds the nesting of logical operators, since
  // AddLogical calls Query(depth - 1), so depth 0 gives field conditions only.
  std::string Query(int depth) {
    std::map<std::string, std::string> entries;
    const int count = 1 + Pick(2);
    for (int i = 0; i < count; ++i) {
      if (depth > 0 && Chance(30)) {
        AddLogical(depth, &entries);
      } else {
        entries[OneOf({"a", "b", "c", "d", "e", "a.p", "b.q", "c.p.q", "d.p"})] = Condition(depth);
      }
    }
    return Object(entries);
  }

  // Pick(4) / 2 is 0 or 1, so half the pipelines start with one shallow match and half with none.
  // Every pipeline reaches a `$group` through matches alone, the shape for which the table expects
  // a field list. A sort or limit after the group reads only the group's output.
  std::string Pipeline() {
    std::string stages = "[";
    // Matches select few documents: mostly none or one, and shallow.
    for (int i = Pick(4) / 2; i > 0; --i) stages += R"({"$match": )" + Query(1) + "},";
    std::map<std::string, std::string> group;
    // The key is missing 15% of the time. Otherwise it is the constant 5 in one case of ten, or a
    // quoted path.
    if (!Chance(15)) group["_id"] = Chance(10) ? "5" : Quote(Path());
    const char* ops[] = {"$sum",  "$avg",  "$min",      "$max",   "$first",
                         "$last", "$push", "$addToSet", "$median"};
    for (int i = 1 + Pick(3); i > 0; --i) {
      const std::string argument = Chance(15) ? "1" : Quote(Path());
      // Accumulators are named o1 to o3. Their argument is the constant 1 15% of the time, and
      // `$median` is among the operators the table expects to read nothing.
      group["o" + std::to_string(i)] = Object({{ops[Pick(9)], argument}});
    }
    stages += R"({"$group": )" + Object(group) + "}";
    if (Chance(50)) stages += R"(, {"$sort": {"_id": -1}})";
    if (Chance(30)) stages += R"(, {"$limit": 2})";
    return stages + "]";
  }

 private:
  // Uniform over 0 to n - 1. `n` must be at least 1 for the distribution's range to be valid.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // True in `percent` of the 100 equally likely outcomes of Pick(100).
  bool Chance(int percent) { return Pick(100) < percent; }
  std::string OneOf(std::initializer_list<const char*> choices) {
    return *(choices.begin() + Pick(static_cast<int>(choices.size())));
  }
  // Adds quotes without escaping anything. It is used only on the fixed names and paths above.
  static std::string Quote(const std::string& text) { return "\"" + text + "\""; }
  // Iterating the map writes the keys in sorted order, and no key can appear twice.
  static std::string Object(const std::map<std::string, std::string>& entries) {
    std::string out = "{";
    for (const auto& [key, value] : entries) {
      if (out.size() > 1) out += ", ";
      out += Quote(key) + ": " + value;
    }
    return out + "}";
  }

  // "z" is never a field of a generated document, so it reads a missing field.
  std::string Path() { return OneOf({"a", "b", "c", "d", "e", "a.p", "c.q", "z"}); }

  std::string Scalar() {
    return OneOf(
        {"0", "1", "2", "2.5", "-1", "\"x\"", "\"xy\"", "\"y\"", "\"\"", "null", "true", "false"});
  }

  // With depth above zero, three kinds of the five are scalars, one is a document and one is an
  // array. At depth 0 only scalars come out, so Field(2) nests at most two levels.
  std::string Field(int depth) {
    const int kind = Pick(depth > 0 ? 5 : 3);
    if (kind < 3) return Scalar();
    if (kind == 3) {
      std::map<std::string, std::string> fields;
      for (const char* name : {"p", "q"}) {
        if (Chance(60)) fields[name] = Field(depth - 1);
      }
      return Object(fields);
    }
    std::string array = "[";
    // `i` counts down, so a comma follows every element but the last. Pick(4) allows an empty
    // array.
    for (int i = Pick(4); i > 0; --i) array += Field(depth - 1) + (i > 1 ? ", " : "");
    return array + "]";
  }

  std::string ScalarList() {
    std::string list = "[";
    // Zero to two elements, so `$in`, `$nin` and `$all` also get an empty list.
    for (int i = Pick(3); i > 0; --i) list += Scalar() + (i > 1 ? ", " : "");
    return list + "]";
  }

  std::string Boolean() { return Chance(50) ? "true" : "false"; }
  std::string Count() { return OneOf({"0", "1", "2"}); }
  std::string ModArguments() { return "[2, " + OneOf({"0", "1"}) + "]"; }
  std::string Pattern() { return OneOf({"\"x\"", "\"^y\"", "\"X$\""}); }

  // A plain value, or one or two operators on a field.
  std::string Condition(int depth) {
    // A plain scalar here is read as equality with that value.
    if (Chance(25)) return Scalar();
    struct Operator {
      const char* name;
      // Pointer to the member function that writes the operand text; it is called through `this`
      // below.
      std::string (Generator::*operand)();
    };
    static const Operator kOperators[] = {
        {"$eq", &Generator::Scalar},      {"$ne", &Generator::Scalar},
        {"$gt", &Generator::Scalar},      {"$gte", &Generator::Scalar},
        {"$lt", &Generator::Scalar},      {"$lte", &Generator::Scalar},
        {"$in", &Generator::ScalarList},  {"$nin", &Generator::ScalarList},
        {"$all", &Generator::ScalarList}, {"$exists", &Generator::Boolean},
        {"$size", &Generator::Count},     {"$mod", &Generator::ModArguments},
        {"$regex", &Generator::Pattern},
    };
    std::map<std::string, std::string> ops;
    // One or two operators. Drawing the same one twice overwrites it, leaving one.
    for (int i = 1 + Pick(2); i > 0; --i) {
      const Operator& op = kOperators[Pick(static_cast<int>(std::size(kOperators)))];
      ops[op.name] = (this->*op.operand)();
    }
    // `$options` is only ever added beside `$regex`.
    if (ops.count("$regex") != 0 && Chance(50)) ops["$options"] = "\"i\"";
    // Replaces any operators drawn above with an `$elemMatch` on nested names. The depth - 1 call
    // bounds how deep these can nest.
    if (depth > 0 && Chance(10)) {
      ops = {{"$elemMatch", Object({{OneOf({"p", "q", "p.q"}), Condition(depth - 1)}})}};
    }
    return Object(ops);
  }

  // `$not` takes a single query document, while the others take a list of one or two queries. Each
  // sub-query is one level shallower.
  void AddLogical(int depth, std::map<std::string, std::string>* entries) {
    const std::string op = OneOf({"$and", "$or", "$nor", "$not"});
    if (op == "$not") {
      (*entries)[op] = Query(depth - 1);
      return;
    }
    std::string list = "[";
    for (int i = 1 + Pick(2); i > 0; --i) list += Query(depth - 1) + (i > 1 ? ", " : "");
    (*entries)[op] = list + "]";
  }

  std::mt19937 rng_;
};

std::vector<DocumentPtr> RandomDocuments(Generator& gen, int count) {
  std::vector<DocumentPtr> docs;
  for (int i = 0; i < count; ++i) docs.push_back(Doc(gen.Document()));
  return docs;
}

// Query(3) allows logical operators nested three deep. One `restricted` document is reused across
// all rounds, which Restrict's reset allows.
TEST(InputFieldsTest, RestrictedDocumentsMatchAlike) {
  Generator gen(20261215);
  const std::vector<DocumentPtr> docs = RandomDocuments(gen, 60);
  DocumentValue restricted;
  for (int round = 0; round < 400; ++round) {
    const std::string query = gen.Query(3);
    Result<Filter> filter = CompileFilter(*Doc(query));
    ASSERT_TRUE(filter.Ok()) << query;
    const Names names = filter->TopLevelFields();
    // Every generated filter must yield a field list, or the restriction below could not be built.
    ASSERT_TRUE(names.has_value()) << query;
    for (const DocumentPtr& doc : docs) {
      Restrict(*doc, *names, &restricted);
      ASSERT_EQ(filter->Matches(restricted), filter->Matches(*doc))
          << query << " on " << Json(*doc);
    }
  }
}

// Each round draws fresh documents and a fresh pipeline.
TEST(InputFieldsTest, PipelineOverOneReusedDocumentGivesTheSameOutput) {
  Generator gen(7);
  for (int round = 0; round < 300; ++round) {
    const std::vector<DocumentPtr> docs = RandomDocuments(gen, 30);
    const std::string stages = gen.Pipeline();
    Result<Pipeline> pipeline = CompilePipeline(*Val(stages).AsArray());
    ASSERT_TRUE(pipeline.Ok()) << stages;
    const Names names = pipeline->InputFields();
    ASSERT_TRUE(names.has_value()) << stages;

    // As a scan over stored forms runs it: the listed fields decoded into
    // one document object, pushed for every input.
    std::vector<StoredDocument> stored;
    // The stored forms are encoded before either run, so both runs see the same inputs.
    for (const DocumentPtr& doc : docs) stored.emplace_back(*doc);
    Result<std::vector<DocumentPtr>> whole = pipeline->Execute(docs);
    const DocumentPtr reused = DocumentValue::Make();
    // The same document object is pushed for every input and overwritten by the next decode. The
    // outputs agree only if the pipeline takes what it needs from each pushed document before the
    // next push.
    Result<std::vector<DocumentPtr>> partial = pipeline->Execute([&](DocumentSink& sink) {
      for (const StoredDocument& form : stored) {
        DecodeStoredFields(form.Bytes(), *names, reused.get());
        sink.Push(reused);
      }
    });
    ASSERT_TRUE(whole.Ok() && partial.Ok()) << stages;
    // Outputs are compared as JSON text, which prints readably on failure.
    ASSERT_EQ(Json(*partial), Json(*whole)) << stages;
  }
}

}  // namespace
}  // namespace corvane
