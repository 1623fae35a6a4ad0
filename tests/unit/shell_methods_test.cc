/*
 * Feeds shell lines to Session::ProcessCommand and checks both the exact printed text and the
 * exact calls the FakeShellClient recorded. The table tests build a fresh client and session for
 * each case, so no state carries from one line to the next. The fixture tests keep a single
 * session across several lines, which lets them check the current collection and failure handling.
 * An empty expected call list means the line must be rejected before anything reaches the client.
 * Every recorded call names the database "test", which is what a fresh session uses.
 */
#include <gtest/gtest.h>

#include "corvane/shell/session.h"
#include "shell_fake_client.h"

namespace corvane {
namespace {

using Calls = std::vector<std::string>;

class ShellMethodsTest : public testing::Test {
 protected:
  // Only the printed text is returned. The client's calls keep accumulating in client_.calls
  // across Runs.
  std::string Run(std::string_view line) {
    std::string out;
    session_.ProcessCommand(line, &out);
    return out;
  }

  // client_ is declared before session_, so it is constructed first and its address is valid when
  // session_ takes it.
  FakeShellClient client_;
  Session session_{&client_};
};

// One line, what it prints and the calls it makes, on a fresh session.
struct MethodCase {
  // The input exactly as typed at the prompt, including spaces and a possible trailing ";".
  std::string line;
  // The complete expected output, including every newline.
  std::string output;
  // The exact calls, in order, and nothing more; empty means nothing may be sent.
  Calls calls;
};

// Each case gets its own client and session, so calls never leak between cases. count is set to 2
// so that "Inserted 2 document(s)" shows the number came from the client. That holds even for an
// empty documents array. `<< c.line` names the failing input.
void RunCases(const std::vector<MethodCase>& cases) {
  for (const MethodCase& c : cases) {
    FakeShellClient client;
    client.count = 2;
    Session session(&client);
    std::string out;
    session.ProcessCommand(c.line, &out);
    EXPECT_EQ(out, c.output) << c.line;
    EXPECT_EQ(client.calls, c.calls) << c.line;
  }
}

// Only this prefix is fixed; the rest of the first output line is the parser's own message.
const std::string kParseErrorPrefix = "JSON parse error: ";
// The parser's full message followed by a newline. It is printed before the method's own error:
// for example, updateOne({"a": 1}, 5) prints this and then "Error: filter and update required".
const std::string kStructureError =
    "JSON parse error: invalid JSON: The JSON document has an improper structure: missing or "
    "superfluous commas, braces, missing keys, etc.\n";
const std::string kFindUsage =
    "Error: find takes ({filter}) or ({filter}, {options}), nothing else\n";

// find() and find({}) both send an empty filter, and bare arguments such as ('alice', 30) are sent
// under keys "_0" and "_1". insertMany rejects the whole array if any element is not an object,
// but still sends an empty array. Updates accept one object holding filter and update, two objects
// wrapped as {filter} and {update}, or a bare filter and a bare update. When the second object is
// not wrapped, the first is taken whole as the filter.
TEST(ShellMethodsTableTest, CallsAndOutputs) {
  // createIndex falls back to the name idx_<coll> when the name is missing or empty, and treats a
  // non-boolean unique as not unique. dropIndex takes either a bare string or {name}. find's skip
  // and limit must be whole numbers from 0 to 2147483647; a negative, fractional or string value,
  // or an unknown key, is rejected before sending.
  RunCases({
      {"db.users.find()", "No documents found\n", {"Query test users {}"}},
      {"db.users.find({})", "No documents found\n", {"Query test users {}"}},
      {"db.users.find( )", "No documents found\n", {R"(Query test users {"_0":""})"}},
      {R"(db.users.find({"name": "Alice"}))",
       "No documents found\n",
       {R"(Query test users {"name":"Alice"})"}},
      {"db.users.find('alice', 30)",
       "No documents found\n",
       {R"(Query test users {"_0":"alice","_1":30})"}},
      {R"(db.users.insertOne({"name": "Bob", "age": 30}))",
       "Inserted 2 document(s)\n",
       {R"(Insert test users {"age":30,"name":"Bob"};)"}},
      {"db.users.insertOne()", "Error: document required\n", {}},
      {R"(db.users.insertMany({"documents": [{"a": 1}, {"b": 2}]}))",
       "Inserted 2 document(s)\n",
       {R"(Insert test users {"a":1};{"b":2};)"}},
      {R"(db.users.insertMany({"documents": []}))",
       "Inserted 2 document(s)\n",
       {"Insert test users "}},
      {R"(db.users.insertMany({"documents": [{"a": 1}, 5]}))",
       "Error: {documents: [...]} required\n",
       {}},
      {R"(db.users.insertMany({"documents": {"a": 1}}))",
       "Error: {documents: [...]} required\n",
       {}},
      {"db.users.insertMany()", "Error: {documents: [...]} required\n", {}},
      {R"(db.users.updateOne({"filter": {"a": 1}, "update": {"$set": {"a": 2}}}))",
       "Updated 2 document(s)\n",
       {R"(Update test users {"a":1} {"$set":{"a":2}} one)"}},
      {R"(db.users.updateMany({"filter": {}, "update": {"$inc": {"n": 1}}}))",
       "Updated 2 document(s)\n",
       {R"(Update test users {} {"$inc":{"n":1}} multi)"}},
      {R"(db.users.updateOne({"filter": 1, "update": {"$set": {"a": 2}}}))",
       "Error: filter and update required\n",
       {}},
      {"db.users.updateMany()", "Error: filter and update required\n", {}},
      {R"(db.users.deleteOne({"a": 1}))",
       "Deleted 2 document(s)\n",
       {R"(Delete test users {"a":1} one)"}},
      {"db.users.deleteMany({})", "Deleted 2 document(s)\n", {"Delete test users {} many"}},
      {"db.users.deleteMany()", "Error: filter required\n", {}},
      {R"(db.users.createIndex({"keys": {"age": 1}}))",
       "Created index 'idx_users'\n",
       {R"(CreateIndex test users idx_users {"age":1})"}},
      {R"(db.users.createIndex({"keys": {"age": -1}, "name": "age_idx", "unique": true}))",
       "Created index 'age_idx'\n",
       {R"(CreateIndex test users age_idx {"age":-1} unique)"}},
      {R"(db.users.createIndex({"keys": {"a": 1}, "name": "", "unique": "yes"}))",
       "Created index 'idx_users'\n",
       {R"(CreateIndex test users idx_users {"a":1})"}},
      {"db.users.createIndex()",
       "Usage: db.<coll>.createIndex({keys: {...}, name: '...', unique: false})\n",
       {}},
      {R"(db.users.createIndex({"keys": [1]}))", "Error: keys map required\n", {}},
      {R"(db.users.createIndex({"name": "x"}))", "Error: keys map required\n", {}},
      {"db.users.dropIndex('age_idx')",
       "Dropped index 'age_idx'\n",
       {"DropIndex test users age_idx"}},
      {R"(db.users.dropIndex({"name": "age_idx"}))",
       "Dropped index 'age_idx'\n",
       {"DropIndex test users age_idx"}},
      {"db.users.dropIndex()", "Usage: db.<coll>.dropIndex({name: '...'})\n", {}},
      {R"(db.users.aggregate({"pipeline": [{"$match": {"a": 1}}]}))",
       "No documents found\n",
       {R"(Aggregate test users [{"$match":{"a":1}}])"}},
      {R"(db.users.aggregate({"pipeline": []}))",
       "No documents found\n",
       {"Aggregate test users []"}},
      {R"(db.users.aggregate({"pipeline": {}}))",
       "Usage: db.<coll>.aggregate({pipeline: [...]})\n",
       {}},
      {"db.users.aggregate()", "Usage: db.<coll>.aggregate({pipeline: [...]})\n", {}},
      {"db.users.stats()", "\n", {R"(Command test collectionStats {"name":"users"})"}},
      {"db.users.drop()",
       "Dropped collection 'users'\n",
       {R"(Command test dropCollection {"name":"users"})"}},
      {"db.users.create('orders')",
       "Created collection 'orders'\n",
       {R"(Command test createCollection {"name":"orders"})"}},
      {"db.users.create()", "Usage: db.createCollection('name')\n", {}},
      {R"(db.createCollection("users"))",
       "Created collection 'users'\n",
       {R"(Command test createCollection {"name":"users"})"}},
      {"db.createCollection( 'users' )",
       "Created collection ' 'users' '\n",
       {R"(Command test createCollection {"name":" 'users' "})"}},
      {"DB.createCollection('x')", "Usage: db.createCollection('name')\n", {}},
      {"db.CREATECOLLECTION('x')", "Usage: db.createCollection('name')\n", {}},
      {"db.createCollection()", "Usage: db.createCollection('name')\n", {}},
      {"db.users.Find()", "Unknown method: Find\n", {}},
      {"db.users.find", "Usage: db.<collection>.<method>(...)\n", {}},
      {"db.users", "Usage: db.<collection>.<method>(...)\n", {}},
      {"DB.users.find()", "Usage: db.<collection>.<method>(...)\n", {}},
      // Relaxed JSON, and the forms the help text shows.
      {R"(db.users.find({name: 'Alice', age: {$gt: 3,},}))",
       "No documents found\n",
       {R"(Query test users {"age":{"$gt":3},"name":"Alice"})"}},
      {R"(db.users.createIndex({keys:{"age":1}, name:"age_idx", unique:false}))",
       "Created index 'age_idx'\n",
       {R"(CreateIndex test users age_idx {"age":1})"}},
      {R"(db.users.aggregate({pipeline:[{"$match":{"age":{"$gte":18}}}]}))",
       "No documents found\n",
       {R"(Aggregate test users [{"$match":{"age":{"$gte":18}}}])"}},
      // Two objects: the help's wrapped form, or the filter and the update.
      {R"(db.users.updateOne({"filter": {"_id": "..."}}, {"update": {"$set": {"age": 31}}}))",
       "Updated 2 document(s)\n",
       {R"(Update test users {"_id":"..."} {"$set":{"age":31}} one)"}},
      {R"(db.users.updateMany({age: {$lt: 18}}, {$set: {minor: true}}))",
       "Updated 2 document(s)\n",
       {R"(Update test users {"age":{"$lt":18}} {"$set":{"minor":true}} multi)"}},
      {R"(db.users.updateOne({"filter": {"a": 1}}, {"$set": {"a": 2}}))",
       "Updated 2 document(s)\n",
       {R"(Update test users {"filter":{"a":1}} {"$set":{"a":2}} one)"}},
      {R"(db.users.updateOne({"a": 1}, 5))",
       kStructureError + "Error: filter and update required\n",
       {}},
      // find's options.
      {R"(db.users.find({}, {sort: {age: -1}, skip: 2, limit: 3, projection: {name: 1}}))",
       "No documents found\n",
       {R"(Query test users {} projection {"name":1} sort {"age":-1} skip 2 limit 3)"}},
      {R"(db.users.find({"a": 1}, {}))", "No documents found\n", {R"(Query test users {"a":1})"}},
      {R"(db.users.find({}, {"limit": -1}))",
       "Error: find limit must be a whole number from 0 to 2147483647\n",
       {}},
      {R"(db.users.find({}, {"skip": 1.5}))",
       "Error: find skip must be a whole number from 0 to 2147483647\n",
       {}},
      {R"(db.users.find({}, {"limit": "2"}))",
       "Error: find limit must be a whole number from 0 to 2147483647\n",
       {}},
      {R"(db.users.find({}, {"sort": 1}))", "Error: find sort must be an object\n", {}},
      {R"(db.users.find({}, {"projection": [1]}))",
       "Error: find projection must be an object\n",
       {}},
      {R"(db.users.find({}, {"limits": 1}))",
       "Error: unknown find option: limits (expected projection, sort, skip or limit)\n",
       {}},
      // A find whose argument does not read sends nothing: the empty filter
      // would list every document.
      {R"(db.users.find(x, {}))", kFindUsage, {}},
      {R"(db.users.find({"name": "Alice"} x))", kStructureError, {}},
      {R"(db.users.find({}, {}, {}))", kStructureError, {}},
      {R"(db.users.find({"a": 1}, 2))", kStructureError, {}},
      {"db", "Usage: db.<collection>.<method>(...)\n", {}},
  });
}

// A call that does not end with its ")" (left open, or followed by ";")
// sends nothing, whatever the method: read as "no argument" it would list
// every document, or drop a collection or a database.
TEST(ShellMethodsTableTest, UnclosedCallSendsNothing) {
  // One message for every method, including dropDatabase, so nothing destructive is sent on a
  // half-typed line.
  const std::string unclosed = "Error: the call must end with \")\"; nothing was sent\n";
  std::vector<MethodCase> cases;
  // Each literal is copied into a std::string so that `call + ");"` concatenates; adding to a bare
  // literal pointer would not compile.
  for (const std::string call :
       {R"(db.users.find({"name": "Alice"})", "db.users.find(", R"(db.users.insertOne({"a": 1})",
        R"(db.users.insertMany({"documents": []})", R"(db.users.updateOne({a: 1}, {$set: {a: 2}})",
        R"(db.users.updateMany({"filter": {}, "update": {"$set": {"a": 2}}})",
        R"(db.users.deleteOne({"a": 1})", "db.users.deleteMany({}",
        "db.users.createIndex({keys: {a: 1}}", "db.users.dropIndex('a'",
        "db.users.aggregate({pipeline: []}", "db.users.stats(", "db.users.drop(",
        "db.users.create('x'", "db.createCollection('x'", "db.dropDatabase(",
        "DB.DROPDATABASE(x"}) {
    // Each of the 17 calls is tried three ways: left open, followed by ");", and followed by ")
    // ;". That gives 51 cases, all of which must print the same message and send nothing.
    cases.push_back({call, unclosed, {}});
    cases.push_back({call + ");", unclosed, {}});
    cases.push_back({call + ") ;", unclosed, {}});
  }
  // Text after the ")" of an argument is not the end of the call.
  cases.push_back({R"(db.users.find({"a": 1}) x)", unclosed, {}});
  // A closed call whose object is left open reads nothing and says why.
  cases.push_back(
      {R"(db.users.insertOne({"a": 1))", kStructureError + "Error: document required\n", {}});
  // Here the ")" does end the line, but the text inside fails to parse. The parse error is printed
  // first, then the method's own error, and still nothing is sent.
  cases.push_back(
      {R"(db.users.deleteMany({"a": 1} x))", kStructureError + "Error: filter required\n", {}});
  // The second RunCases call that follows checks the spellings that stay apart:
  // DB.createCollection keeps its usage message and a misspelled method stays "Unknown method". A
  // closed dropDatabase sends its command with no argument, recorded as "none", even when text
  // sits between the parentheses.
  RunCases(cases);
  // The spellings that are not calls keep their own messages.
  RunCases({
      {"DB.createCollection('x'", "Usage: db.createCollection('name')\n", {}},
      {"db.users.Find(", "Unknown method: Find\n", {}},
      {"db.dropDatabase()", "Database 'test' dropped\n", {"Command test dropDatabase none"}},
      {"db.dropDatabase(whatever)",
       "Database 'test' dropped\n",
       {"Command test dropDatabase none"}},
  });
}

// Only the first output line must start with the prefix; everything after the first newline is
// compared exactly.
TEST(ShellMethodsTableTest, MalformedJsonPrintsTheParseErrorFirst) {
  struct Case {
    std::string line;
    std::string after_error;
    Calls calls;
  };
  for (const Case& c : std::vector<Case>{
           // Nothing is sent: find does not fall back to listing everything.
           {R"(db.users.find({name: }))", "", {}},
           {R"(db.users.find({name: 'Alice}))", "", {}},
           {R"(db.users.find({"a": 1}, {"limit": }))", "", {}},
           {R"(db.users.updateOne({"filter": {"a": 1}}, {"update": {"$set": }}))",
            "Error: filter and update required\n",
            {}},
           {R"(db.users.updateOne({"filter": {"a": 1}, "update": {"$set": {"a": 2}}))",
            "Error: filter and update required\n",
            {}},
           {"db.users.insertOne({bad})", "Error: document required\n", {}},
           {"db.users.insertMany({bad})", "Error: {documents: [...]} required\n", {}},
           {"db.users.deleteOne({bad})", "Error: filter required\n", {}},
           {"db.users.createIndex({keys:{\"age\":1},,})",
            "Usage: db.<coll>.createIndex({keys: {...}, name: '...', unique: false})\n",
            {}},
           {"db.users.aggregate({pipeline:[],,})",
            "Usage: db.<coll>.aggregate({pipeline: [...]})\n",
            {}},
           // dropIndex no longer takes the unreadable text as the index name.
           {"db.users.dropIndex({bad})", "Usage: db.<coll>.dropIndex({name: '...'})\n", {}},
       }) {
    FakeShellClient client;
    // count is 0 here; since no case expects a call, the value never reaches the output.
    client.count = 0;
    Session session(&client);
    std::string out;
    session.ProcessCommand(c.line, &out);
    // ASSERT ends the test at the first failure, so the substr below never runs on output without
    // the prefix.
    ASSERT_TRUE(out.starts_with(kParseErrorPrefix)) << c.line << "\n" << out;
    // If there were no newline, find returns npos and npos + 1 wraps to 0, so the whole output
    // would be compared.
    size_t newline = out.find('\n');
    EXPECT_EQ(out.substr(newline + 1), c.after_error) << c.line;
    EXPECT_EQ(client.calls, c.calls) << c.line;
  }
}

TEST_F(ShellMethodsTest, FindPrintsDocuments) {
  // The count 2 matches the two texts, so the header and the numbering agree.
  client_.found =
      Found(2, {R"({"_id":{"$oid":"65f1a2b3c4d5e6f708192a3b"},"age":30})", R"({"tags":["x"]})"});
  // Documents are numbered from 1. Nested lines are indented four spaces and the closing brace
  // two, after an unindented opening brace.
  EXPECT_EQ(Run("db.users.find()"), R"([Found 2 document(s)]
--- Document 1 ---
{
    "_id": {
      "$oid": "65f1a2b3c4d5e6f708192a3b"
    },
    "age": 30
  }
--- Document 2 ---
{
    "tags": [
      "x"
    ]
  }
)");
}

// The command's data is printed verbatim plus a newline. With no data, as in the table test, only
// "\n" is printed.
TEST_F(ShellMethodsTest, StatsPrintsTheServersText) {
  client_.command_data["collectionStats"] =
      R"({"DocumentCount":1,"TotalSize":40,"AvgDocumentSize":40,"IndexCount":0,"StorageSize":0})";
  // The stats reply is not reformatted or pretty-printed: the expected output is exactly the
  // scripted string.
  EXPECT_EQ(
      Run("db.users.stats()"),
      R"({"DocumentCount":1,"TotalSize":40,"AvgDocumentSize":40,"IndexCount":0,"StorageSize":0})"
      "\n");
}

// The collection is taken from the segment after "db.". createCollection does not touch it, while
// create(name) switches to the argument, even an empty one.
TEST_F(ShellMethodsTest, CurrentCollection) {
  Run("db.users.find()");
  EXPECT_EQ(session_.CollName(), "users");
  Run("db.createCollection('other')");
  EXPECT_EQ(session_.CollName(), "users") << "db.createCollection leaves it";
  Run("db.users.create('orders')");
  EXPECT_EQ(session_.CollName(), "orders");
  Run("db.users.create()");
  EXPECT_EQ(session_.CollName(), "") << "an empty name is taken too";
  Run("db.items.drop()");
  EXPECT_EQ(session_.CollName(), "");
  // The collection is taken before the line is checked further.
  Run("db.users.nosuch()");
  EXPECT_EQ(session_.CollName(), "users");
  Run("DB.things.find()");
  EXPECT_EQ(session_.CollName(), "DB");
}

// When every call fails, each line prints "Error: " and the client's message. The current
// collection stays as it was, even for create, which on success would switch it.
TEST_F(ShellMethodsTest, ClientFailuresPrintTheErrorAndChangeNothing) {
  Run("db.users.find()");
  // The error is set only after the first Run, so that line succeeds and makes "users" current.
  client_.error = Status::Error("server error: collection not found");
  for (const char* line :
       {"db.users.find()", "db.users.insertOne({\"a\": 1})",
        "db.users.insertMany({\"documents\": [{}]})",
        "db.users.updateOne({\"filter\": {}, \"update\": {}})", "db.users.deleteMany({})",
        "db.users.createIndex({\"keys\": {}})", "db.users.dropIndex('x')",
        "db.users.aggregate({\"pipeline\": []})", "db.users.stats()", "db.users.drop()",
        "db.users.create('x')", "db.createCollection('x')", "db.dropDatabase()"}) {
    EXPECT_EQ(Run(line), "Error: server error: collection not found\n") << line;
    EXPECT_EQ(session_.CollName(), "users") << line;
  }
}

}  // namespace
}  // namespace corvane
