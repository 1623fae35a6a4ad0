/*
 * Checks HelpText() against a fixed copy of the shell's help, compared byte for byte. Any change
 * in wording, spacing, column width or blank lines fails the one test. The expected text also pins
 * the examples and the call forms the help advertises, which the method tests elsewhere exercise.
 */
#include <gtest/gtest.h>

#include "corvane/shell/help_text.h"

namespace corvane {
namespace {

// The layout, byte for byte: descriptions in columns 25, 32, 25 and 31
// characters after the two-space indent, two spaces after a longer syntax
// (one after insertMany and updateMany).
constexpr std::string_view kExpectedHelp = R"(=== corvane CLI Help ===

Server Commands:
  show dbs                 List all databases
  show collections         List collections in current database
  show indexes             List indexes for current collection
  use <database>           Switch to another database
  db.dropDatabase()        Drop current database

Authentication & Stats:
  auth('username', 'password')    Authenticate with server (default: admin/quill472)
  serverStats                     Show server performance stats

Transaction Commands:
  begin                    Start a new transaction
  commit                   Commit current transaction
  rollback/abort           Abort current transaction

Collection Commands:
  db.createCollection(<name>)    Create collection
  db.<coll>.find({filter})       Query documents
  db.<coll>.insertOne({doc})     Insert one document
  db.<coll>.insertMany({documents: [...]}) Insert multiple documents
  db.<coll>.updateOne({filter:{...},update:{...}})  Update one document
  db.<coll>.updateMany({filter:{...},update:{...}}) Update many documents
  db.<coll>.deleteOne({filter})  Delete one matching document
  db.<coll>.deleteMany({filter}) Delete all matching documents
  db.<coll>.stats()              Show collection stats
  db.<coll>.drop()               Drop the collection
  db.<coll>.createIndex({keys:{...},name:"...",unique:false})  Create index
  db.<coll>.dropIndex({name:"..."})  Drop an index
  db.<coll>.aggregate({pipeline:[...]})  Run aggregation pipeline

Examples:
  use mydb
  db.createCollection("users")
  begin
  db.users.insertOne({"name": "Bob", "age": 30})
  db.users.insertOne({"name": "Alice", "age": 25})
  commit
  db.users.find({"name": "Alice"})
  db.users.updateOne({"filter": {"_id": "..."}}, {"update": {"$set": {"age": 31}}})
  db.users.deleteMany({"age": {"$lt": 18}})
  db.users.createIndex({keys:{"age":1}, name:"age_idx", unique:false})
  show indexes
  db.users.aggregate({pipeline:[{"$match":{"age":{"$gte":18}}},{"$sort":{"age":1}}]})
  serverStats
  db.dropDatabase()

Meta:
  help / exit / quit
  Every operator, stage and accumulator: docs/query-language.md
)";

// EXPECT_EQ compares the whole string at once, so a failure prints both full texts. The final
// newline after the Meta section is part of what is expected, so HelpText() must end with it.
TEST(ShellHelpTest, TextIsLaidOutExactly) { EXPECT_EQ(HelpText(), kExpectedHelp); }

}  // namespace
}  // namespace corvane
