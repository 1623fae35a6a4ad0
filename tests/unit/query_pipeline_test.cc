/*
 * Compiles pipelines from JSON text and checks what they output and how they run. Each pipeline
 * runs over a list of documents and also through a source callback that pushes into a
 * DocumentSink. RunPipeline runs every table row both ways and requires the same output, so a
 * stage that depends on how its input arrives fails the table. Other tests check compile error
 * messages and a memory budget charged for what stages hold. They also check that a full $limit
 * makes the source stop pushing, and that a run changes neither the input documents nor the stage
 * arguments.
 */
#include <gtest/gtest.h>

#include "corvane/json/value_text.h"
#include "corvane/query/memory_budget.h"
#include "corvane/query/pipeline.h"
#include "query_test_support.h"

namespace corvane {
namespace {

using test::Docs;
using test::Json;
using test::Val;

Result<Pipeline> CompileText(const char* stages) {
  const Value array = Val(stages);
  // Text that parses to something other than an array, such as a bare object, becomes an error
  // Result without reaching CompilePipeline.
  if (!array.IsArray()) return Status::Error("test pipeline is not an array");
  return CompilePipeline(*array.AsArray());
}

// A failed run becomes marked text instead of JSON, so a run error shows up as a string mismatch
// in EXPECT_EQ rather than a dereference of an empty Result.
std::string Output(const Result<std::vector<DocumentPtr>>& out) {
  if (!out.Ok()) return "<run error: " + out.GetStatus().Message() + ">";
  return Json(*out);
}

// Runs the pipeline over a stream that pushes a fresh copy of each document
// and drops it at once, as a scan does with a record it does not keep: a
// stage that points into its input without keeping the document reads
// freed memory (and the sanitizer build reports it).
Result<std::vector<DocumentPtr>> ExecuteStreamed(const Pipeline& pipeline,
                                                 const std::vector<DocumentPtr>& docs) {
  return pipeline.Execute([&docs](DocumentSink& sink) {
    // The return value of Push is ignored, so this source keeps pushing after a full $limit would
    // stop it; the output must still match the listed run.
    for (const DocumentPtr& doc : docs) sink.Push(doc->Clone());
  });
}

// The output of the pipeline over `docs`, which must be the same whether
// the input is given as a list or pushed one document at a time.
std::string RunPipeline(const char* stages, const char* docs) {
  Result<Pipeline> pipeline = CompileText(stages);
  // A compile error comes back as text, so the table compares it like any output; the streamed run
  // is then skipped.
  if (!pipeline.Ok()) return "<compile error: " + pipeline.GetStatus().Message() + ">";
  // Docs is called once for each of the two runs, so the listed run and the streamed run do not
  // take their input from the same vector.
  const std::string listed = Output(pipeline->Execute(Docs(docs)));
  // Only the listed output is returned; a difference between the two runs is reported here as its
  // own failure, tagged with the stage text.
  EXPECT_EQ(Output(ExecuteStreamed(*pipeline, Docs(docs))), listed) << stages;
  return listed;
}

// Five documents with _id 1 to 5 in order, so the $limit and $skip rows show by _id which
// documents passed.
constexpr const char* kFive = R"([{"_id": 1}, {"_id": 2}, {"_id": 3}, {"_id": 4}, {"_id": 5}])";

// The expected texts are compact JSON whose keys appear in byte order, e.g. "_id" before "a" and
// "w" before "z", whatever order the stages set them in.
TEST(PipelineTest, StageTable) {
  struct Case {
    const char* stages;
    const char* input;
    const char* expected;
  };
  // Edge rows expect the following. An empty pipeline and an empty stage document pass input
  // through. $limit 2.7 keeps two and a string limit keeps none. $unwind drops a document whose
  // field is an empty array or missing, but passes a scalar on unchanged. A number as the $unwind
  // path unwinds the field with the empty name. An inclusion $project keeps _id even with "_id":
  // 0. A dotted $project path comes out as a single key "a.b".
  const Case cases[] = {
      {R"([])", R"([{"b": 1}, {"a": 2}])", R"([{"b":1},{"a":2}])"},
      {R"([{}])", R"([{"a": 1}])", R"([{"a":1}])"},
      {R"([{"$match": {"a": {"$gt": 1}}}])", R"([{"a": 1}, {"a": 2}, {"a": 3}])",
       R"([{"a":2},{"a":3}])"},
      {R"([{"$limit": 2}])", kFive, R"([{"_id":1},{"_id":2}])"},
      {R"([{"$limit": 0}])", kFive, R"([])"},
      {R"([{"$limit": 2.7}])", kFive, R"([{"_id":1},{"_id":2}])"},
      {R"([{"$limit": "x"}])", kFive, R"([])"},
      {R"([{"$limit": 10}])", R"([{"_id": 1}])", R"([{"_id":1}])"},
      {R"([{"$skip": 10}])", kFive, R"([])"},
      {R"([{"$skip": 3}])", kFive, R"([{"_id":4},{"_id":5}])"},
      {R"([{"$skip": 1}, {"$limit": 1}])", kFive, R"([{"_id":2}])"},
      {R"([{"$unwind": "tags"}])", R"([{"_id": 1, "tags": [7, 8]}])",
       R"([{"_id":1,"tags":7},{"_id":1,"tags":8}])"},
      {R"([{"$unwind": "tags"}])", R"([{"_id": 1, "tags": []}, {"_id": 2}, {"_id": 3, "tags": 5}])",
       R"([{"_id":3,"tags":5}])"},
      {R"([{"$unwind": "a.t"}])", R"([{"a": {"t": [1, 2], "u": 0}, "b": 1}])",
       R"([{"a":{"t":1,"u":0},"b":1},{"a":{"t":2,"u":0},"b":1}])"},
      {R"([{"$unwind": 5}])", R"([{"": [1, 2]}, {"x": 1}])", R"([{"":1},{"":2}])"},
      {R"([{"$project": {"name": 1}}])", R"([{"_id": 1, "name": "n", "age": 3}])",
       R"([{"_id":1,"name":"n"}])"},
      {R"([{"$project": {"name": 0}}])", R"([{"_id": 1, "name": "n", "age": 3}])",
       R"([{"_id":1}])"},
      {R"([{"$project": {"name": false}}])", R"([{"_id": 1, "name": "n"}])", R"([{"_id":1}])"},
      {R"([{"$project": {"_id": 0, "name": 1}}])", R"([{"_id": 1, "name": "n"}])",
       R"([{"_id":1,"name":"n"}])"},
      {R"([{"$project": {"a.b": 1}}])", R"([{"a": {"b": 2, "c": 3}}])", R"([{"a.b":2}])"},
      {R"([{"$sort": {"age": -1}}])", R"([{"age": 1}, {}, {"age": 3}])",
       R"([{"age":3},{"age":1},{}])"},
      {R"([{"$sort": {"age": 1}}])", R"([{"age": 1}, {}, {"age": 3}])",
       R"([{},{"age":1},{"age":3}])"},
      {R"([{"$sort": {"a": 1}}])", R"([{"a": 2, "i": 1}, {"a": 1}, {"a": 2, "i": 2}])",
       R"([{"a":1},{"a":2,"i":1},{"a":2,"i":2}])"},
      {R"([{"$addFields": {"a.b": 1}}])", R"([{"a": 5}])", R"([{"a":{"b":1}}])"},
      {R"([{"$addFields": {"x": "$y", "a.c": 2}}])", R"([{"a": {"b": 1}}])",
       R"([{"a":{"b":1,"c":2},"x":"$y"}])"},
      // "a" is set first; the later paths must copy it, not change the stage's own value.
      {R"([{"$addFields": {"a.x": 1, "a.y.z": 2, "a.y.w": 3, "a": {"v": 0}}}])",
       R"([{"a": 5}, {"b": 6}])",
       R"([{"a":{"v":0,"x":1,"y":{"w":3,"z":2}}},{"a":{"v":0,"x":1,"y":{"w":3,"z":2}},"b":6}])"},
      // Keys of one stage document run in byte order: $limit before $sort.
      {R"([{"$sort": {"a": 1}, "$limit": 2}])", R"([{"a": 3}, {"a": 2}, {"a": 1}])",
       R"([{"a":2},{"a":3}])"},
      {R"([{"$sort": {"a": 1}}, {"$limit": 2}])", R"([{"a": 3}, {"a": 2}, {"a": 1}])",
       R"([{"a":1},{"a":2}])"},
      // Filtered and folded as the documents arrive; chosen values outlive
      // the input documents that held them.
      {R"([{"$match": {"k": {"$ne": "x"}}}, {"$match": {"v": {"$exists": true}}},
           {"$group": {"_id": "k", "f": {"$first": "v"}, "l": {"$last": "v"},
                       "lo": {"$min": "v"}, "hi": {"$max": "v"}, "p": {"$push": "v"},
                       "s": {"$addToSet": "v"}, "n": {"$sum": 1}}}])",
       R"([{"k": "a", "v": "a second long string value"}, {"k": "x", "v": "z"},
           {"k": "b", "v": "b only"}, {"k": "a", "v": "a first long string value"},
           {"k": "a"}, {"k": "a", "v": "a second long string value"}])",
       R"([{"_id":"a","f":"a second long string value","hi":"a second long string value",)"
       R"("l":"a second long string value","lo":"a first long string value","n":3,)"
       R"("p":["a second long string value","a first long string value",)"
       R"("a second long string value"],"s":["a second long string value",)"
       R"("a first long string value"]},{"_id":"b","f":"b only","hi":"b only",)"
       R"("l":"b only","lo":"b only","n":1,"p":["b only"],"s":["b only"]}])"},
      {R"([{"$group": {"_id": "k", "l": {"$last": "v"}}}, {"$sort": {"_id": -1}}])",
       R"([{"k": 1, "v": {"deep": [1, 2]}}, {"k": 2, "v": 3}, {"k": 1}])",
       R"([{"_id":"2","l":3},{"_id":"1","l":null}])"},
      {R"([{"$project": {"k": 1}}, {"$group": {"_id": "k", "n": {"$sum": 1}}}])",
       R"([{"k": 1.5, "v": 2}, {"v": 3}, {"k": 1.5}])",
       R"([{"_id":"1.5","n":2},{"_id":"null","n":1}])"},
  };
  // In the $group rows the group _id is the text of the key value. For example, 1 becomes "1", 1.5
  // becomes "1.5" and a missing key becomes "null". $last takes null from a document without the
  // field, and $sort on _id orders those texts.
  for (const Case& c : cases) EXPECT_EQ(RunPipeline(c.stages, c.input), c.expected) << c.stages;
}

// A compile error carries the failing stage's name as a "stage $name: " prefix; an entry that is
// not a document has no name and gets the plain message.
TEST(PipelineTest, CompileErrors) {
  struct Case {
    const char* stages;
    const char* message;
  };
  const Case cases[] = {
      {R"([5])", "invalid stage: not a document"},
      {R"([{"$match": {}}, "x"])", "invalid stage: not a document"},
      {R"([{"$bogus": 1}])", "stage $bogus: unknown stage: $bogus"},
      {R"([{"$match": 1}])", "stage $match: $match requires a document"},
      {R"([{"$match": {"a": {"b": 1}}}])", "stage $match: invalid operator"},
      {R"([{"$project": []}])", "stage $project: $project requires a document"},
      {R"([{"$sort": -1}])", "stage $sort: $sort requires a document"},
      {R"([{"$group": "a"}])", "stage $group: $group requires a document"},
      {R"([{"$addFields": null}])", "stage $addFields: $addFields requires a document"},
      {R"([{"$limit": -1}])", "stage $limit: $limit must not be negative"},
      {
          R"([{"$skip": -0.5}])",
          "",
      },  // truncates to 0: accepted
      {R"([{"$skip": -2}])", "stage $skip: $skip must not be negative"},
  };
  for (const Case& c : cases) {
    Result<Pipeline> pipeline = CompileText(c.stages);
    // An empty expected message marks a row that must compile rather than fail.
    if (c.message[0] == '\0') {
      EXPECT_TRUE(pipeline.Ok()) << c.stages;
      continue;
    }
    // ASSERT ends the test on an unexpected success instead of reading the message of a Result
    // that holds a pipeline.
    ASSERT_FALSE(pipeline.Ok()) << c.stages;
    EXPECT_EQ(pipeline.GetStatus().Message(), c.message);
  }
  // Besides the message text, the status must carry the kErrInvalidOperator code, tested with Is.
  Result<Pipeline> invalid = CompileText(R"([{"$match": {"a": {"b": 1}}}])");
  EXPECT_TRUE(invalid.GetStatus().Is(kErrInvalidOperator));
}

// {"i": i, "two": [1, 2], "pad": <`pad` bytes>} for i below `count`.
std::vector<DocumentPtr> Padded(int count, size_t pad) {
  std::vector<DocumentPtr> docs;
  for (int i = 0; i < count; ++i) {
    // Only i differs between the documents; the array and the pad are the same in all of them,
    // which the memory rows rely on.
    DocumentPtr doc = DocumentValue::Make();
    doc->Put("i", Value::Double(i));
    doc->Put("two", Value::Array(ArrayValue::Make({Value::Double(1), Value::Double(2)})));
    doc->Put("pad", Value::String(std::string(pad, 'p')));
    docs.push_back(doc);
  }
  return docs;
}

// The limit has room for the input once and a half: a stage that holds it
// all fits, two stages that held it at once, or an output twice its size,
// would not.
TEST(PipelineTest, MemoryLimitCountsWhatStagesHold) {
  const std::vector<DocumentPtr> docs = Padded(200, 1000);
  int64_t once = 0;
  // once sums ListedFootprint over the input documents.
  for (const DocumentPtr& doc : docs) once += ListedFootprint(*doc);
  // Integer arithmetic: once = 240000 gives a limit of 360000, and any half byte is dropped.
  const int64_t limit = once * 3 / 2;
  struct Case {
    const char* stages;
    const char* over;  // the stage past the limit; nullptr: within it
  };
  // Rows within the limit hold the input at most once at a time. $addToSet of the 200 identical
  // pads keeps one value, so it fits beside one $push. Three $push of every pad, or first, last
  // and max of pad in 200 groups, hold it three times. $unwind over the two-element array doubles
  // the stream, and the stream counts against the stage that ends up holding it.
  const Case cases[] = {
      {R"([{"$sort": {"i": -1}}, {"$sort": {"i": 1}}])", nullptr},
      {R"([{"$group": {"_id": "i", "p": {"$push": "pad"}}}, {"$sort": {"_id": 1}}])", nullptr},
      {R"([{"$addFields": {"x": 1}}, {"$sort": {"i": 1}}])", nullptr},
      {R"([{"$unwind": "two"}, {"$limit": 200}])", nullptr},
      {R"([{"$group": {"_id": "k", "a": {"$push": "pad"}, "b": {"$addToSet": "pad"}}}])", nullptr},
      {R"([{"$group": {"_id": "k", "a": {"$push": "pad"}, "b": {"$push": "pad"},
                       "c": {"$push": "pad"}}}])",
       "$group"},
      {R"([{"$group": {"_id": "i", "l": {"$last": "pad"}, "f": {"$first": "pad"},
                       "m": {"$max": "pad"}}}])",
       "$group"},
      {R"([{"$unwind": "two"}])", "$unwind"},
      {R"([{"$unwind": "two"}, {"$sort": {"i": 1}}])", "$sort"},
      {R"([{"$sort": {"i": 1}}, {"$unwind": "two"}, {"$match": {}}])", "$match"},
  };
  for (const Case& c : cases) {
    Result<Pipeline> pipeline = CompileText(c.stages);
    ASSERT_TRUE(pipeline.Ok()) << c.stages;
    // The second argument to Execute is the byte budget; the listed-input overloads used elsewhere
    // run without one.
    Result<std::vector<DocumentPtr>> out = pipeline->Execute(docs, limit);
    if (c.over == nullptr) {
      // The status message is streamed on success too, so a row that fails unexpectedly shows why.
      EXPECT_TRUE(out.Ok()) << c.stages << ": " << out.GetStatus().Message();
    } else {
      // The error text must name the stage and the exact limit in bytes.
      EXPECT_EQ(out.GetStatus().Message(), std::string("stage ") + c.over +
                                               ": exceeded memory limit of " +
                                               std::to_string(limit) + " bytes")
          << c.stages;
    }
  }
}

// A "$limit" that has its documents stops the stages before it and the
// source; a stage of the pipeline that comes after it still runs to its end.
TEST(PipelineTest, LimitStopsEverythingBeforeIt) {
  struct Case {
    const char* stages;
    const char* input;
    size_t pushed;  // by the source
    const char* expected;
  };
  // One document with two three-element arrays, so two $unwind stages make nine documents out of a
  // single push.
  const std::string arrays = "[" + std::string(R"({"a": [1, 2, 3], "b": [4, 5, 6]})") + "]";
  // pushed counts source pushes up to and including the one whose Push returned false. $limit 0
  // still takes one. A $match ahead of the limit needs three, because _id 1 and 2 are filtered out
  // and 3 fills it. A $sort ahead of the limit consumes all five before anything reaches the
  // limit.
  const Case cases[] = {
      {R"([{"$limit": 2}])", kFive, 2, R"([{"_id":1},{"_id":2}])"},
      {R"([{"$limit": 0}])", kFive, 1, R"([])"},
      {R"([{"$match": {"_id": {"$gt": 2}}}, {"$limit": 1}, {"$sort": {"_id": -1}}])", kFive, 3,
       R"([{"_id":3}])"},
      {R"([{"$skip": 1}, {"$limit": 2}, {"$skip": 1}])", kFive, 3, R"([{"_id":3}])"},
      {R"([{"$unwind": "a"}, {"$unwind": "b"}, {"$limit": 2}])", arrays.c_str(), 1,
       R"([{"a":1,"b":4},{"a":1,"b":5}])"},
      {R"([{"$sort": {"_id": -1}}, {"$limit": 2}])", kFive, 5, R"([{"_id":5},{"_id":4}])"},
  };
  for (const Case& c : cases) {
    Result<Pipeline> pipeline = CompileText(c.stages);
    ASSERT_TRUE(pipeline.Ok()) << c.stages;
    size_t pushed = 0;
    const std::vector<DocumentPtr> docs = Docs(c.input);
    Result<std::vector<DocumentPtr>> out = pipeline->Execute([&](DocumentSink& sink) {
      for (const DocumentPtr& doc : docs) {
        // Counting before Push includes the push that returns false, which is the one that fills
        // the limit.
        ++pushed;
        // A false return is the pipeline's signal to stop; the source breaks at once instead of
        // pushing the rest.
        if (!sink.Push(doc)) break;
      }
    });
    EXPECT_EQ(Output(out), c.expected) << c.stages;
    EXPECT_EQ(pushed, c.pushed) << c.stages;
  }

  // 10^9 documents unwound, of which the limit takes two, within a budget
  // that holds only a few.
  std::vector<Value> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(Value::Double(i));
  DocumentPtr cross = DocumentValue::Make();
  // Each of a, b and c gets the same thousand values 0 to 999, so unwinding all three could make
  // 1000 × 1000 × 1000 documents.
  for (const char* name : {"a", "b", "c"})
    cross->Put(name, Value::Array(ArrayValue::Make(thousand)));
  Result<Pipeline> pipeline = CompileText(
      R"([{"$unwind": "a"}, {"$unwind": "b"}, {"$unwind": "c"}, {"$limit": 2},
          {"$project": {"a": 1, "b": 1, "c": 1}}])");
  ASSERT_TRUE(pipeline.Ok());
  // 1 << 20 is 1048576 bytes. The two results differ only in c, so the last $unwind varies
  // fastest.
  EXPECT_EQ(Output(pipeline->Execute({cross}, 1 << 20)),
            R"([{"a":0,"b":0,"c":0},{"a":0,"b":0,"c":1}])");
}

// Stages build new documents; the input documents stay as they were.
TEST(PipelineTest, InputDocumentsAreNeverChanged) {
  std::vector<DocumentPtr> input = Docs(R"([{"_id": 1, "a": {"t": [1, 2], "k": {"z": 0}}}])");
  const std::string before = Json(input);
  // The stages change nested paths at several depths (a.k.z, a.n, a.k.y) and unwind a.t, so
  // writing into a sub-document shared with the input would show in the final comparison.
  Result<Pipeline> pipeline = CompileText(
      R"([{"$addFields": {"a.k.z": 9, "a.n": 1}}, {"$unwind": "a.t"},
          {"$addFields": {"a.k.y": 2}}, {"$sort": {"a.t": -1}},
          {"$project": {"a": 1}}, {"$group": {"_id": "a.t", "v": {"$push": "a"}}}])");
  ASSERT_TRUE(pipeline.Ok()) << pipeline.GetStatus().Message();
  Result<std::vector<DocumentPtr>> out = pipeline->Execute(input);
  ASSERT_TRUE(out.Ok());
  // $unwind makes one document for each t, and $sort puts t 2 before 1. $group keys on a.t as text
  // and pushes only the a sub-document, so v shows the changes of both $addFields.
  EXPECT_EQ(Json(*out), R"([{"_id":"2","v":[{"k":{"y":2,"z":9},"n":1,"t":2}]},)"
                        R"({"_id":"1","v":[{"k":{"y":2,"z":9},"n":1,"t":1}]}])");
  EXPECT_EQ(Json(input), before);
}

// Literal values of "$addFields" are shared into the output, never changed.
TEST(PipelineTest, StageArgumentsAreNeverChanged) {
  // The first stage sets a to the literal {"v":0} and then a.x inside it; the second stage adds
  // a.y to the document it receives.
  const Value stages =
      Val(R"([{"$addFields": {"a": {"v": 0}, "a.x": 1}}, {"$addFields": {"a.y": 2}}])");
  const std::string before = ValueString(stages);
  Result<Pipeline> pipeline = CompilePipeline(*stages.AsArray());
  ASSERT_TRUE(pipeline.Ok());
  Result<std::vector<DocumentPtr>> out = pipeline->Execute(Docs(R"([{"b": 1}])"));
  ASSERT_TRUE(out.Ok());
  EXPECT_EQ(Json(*out), R"([{"a":{"v":0,"x":1,"y":2},"b":1}])");
  // ValueString renders the parsed stage array again; it must match the text taken before
  // compiling and running.
  EXPECT_EQ(ValueString(stages), before);
}

}  // namespace
}  // namespace corvane
