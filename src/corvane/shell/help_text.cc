/*
 * Builds the shell's help screen once and returns the same string on every later call.
 * BuildHelpText appends sections in a fixed order: column tables through AppendTable and plain
 * indented lists through AppendList, with a blank line between sections. HelpText keeps the result
 * in a function-local static, so the text is built only on first use.
 */
#include "corvane/shell/help_text.h"

#include <initializer_list>
#include <string_view>

namespace corvane {

namespace {

// One table row: the command as typed and what it does.
struct Entry {
  std::string_view syntax;
  std::string_view description;
  // Separator after a syntax longer than the column; two spaces unless a
  // line was laid out with one.
  std::string_view long_separator = "  ";
};

// A section whose descriptions line up in a column `width` characters after
// the two-space entry indent.
void AppendTable(std::string_view heading, size_t width, std::initializer_list<Entry> entries,
                 std::string* out) {
  *out += heading;
  *out += '\n';
  for (const Entry& entry : entries) {
    *out += "  ";
    *out += entry.syntax;
    // Example: width 25 and "show dbs" (8 characters) get 17 spaces of padding. A syntax of 25
    // characters or more gets long_separator instead, so its description falls out of the column.
    if (entry.syntax.size() < width) {
      out->append(width - entry.syntax.size(), ' ');
    } else {
      *out += entry.long_separator;
    }
    *out += entry.description;
    *out += '\n';
  }
}

// Like AppendTable without a column: each line is only indented by two spaces.
void AppendList(std::string_view heading, std::initializer_list<std::string_view> lines,
                std::string* out) {
  *out += heading;
  *out += '\n';
  for (std::string_view line : lines) {
    *out += "  ";
    *out += line;
    *out += '\n';
  }
}

std::string BuildHelpText() {
  std::string text = "=== corvane CLI Help ===\n\n";
  // Each section has its own column width, so descriptions line up within a section but not across
  // sections.
  AppendTable("Server Commands:", 25,
              {
                  {"show dbs", "List all databases"},
                  {"show collections", "List collections in current database"},
                  {"show indexes", "List indexes for current collection"},
                  {"use <database>", "Switch to another database"},
                  {"db.dropDatabase()", "Drop current database"},
              },
              &text);
  text += '\n';
  AppendTable(
      "Authentication & Stats:", 32,
      {
          {"auth('username', 'password')", "Authenticate with server (default: admin/quill472)"},
          {"serverStats", "Show server performance stats"},
      },
      &text);
  text += '\n';
  AppendTable("Transaction Commands:", 25,
              {
                  {"begin", "Start a new transaction"},
                  {"commit", "Commit current transaction"},
                  {"rollback/abort", "Abort current transaction"},
              },
              &text);
  text += '\n';
  // Several syntaxes here are longer than 31 characters and take their long_separator: one space
  // for the two entries that give one, two otherwise.
  AppendTable(
      "Collection Commands:", 31,
      {
          {"db.createCollection(<name>)", "Create collection"},
          {"db.<coll>.find({filter})", "Query documents"},
          {"db.<coll>.insertOne({doc})", "Insert one document"},
          {"db.<coll>.insertMany({documents: [...]})", "Insert multiple documents", " "},
          {"db.<coll>.updateOne({filter:{...},update:{...}})", "Update one document"},
          {"db.<coll>.updateMany({filter:{...},update:{...}})", "Update many documents", " "},
          {"db.<coll>.deleteOne({filter})", "Delete one matching document"},
          {"db.<coll>.deleteMany({filter})", "Delete all matching documents"},
          {"db.<coll>.stats()", "Show collection stats"},
          {"db.<coll>.drop()", "Drop the collection"},
          {"db.<coll>.createIndex({keys:{...},name:\"...\",unique:false})", "Create index"},
          {"db.<coll>.dropIndex({name:\"...\"})", "Drop an index"},
          {"db.<coll>.aggregate({pipeline:[...]})", "Run aggregation pipeline"},
      },
      &text);
  text += '\n';
  // Raw strings keep the quotes and braces exactly as a user would type them.
  AppendList(
      "Examples:",
      {
          R"(use mydb)",
          R"(db.createCollection("users"))",
          R"(begin)",
          R"(db.users.insertOne({"name": "Bob", "age": 30}))",
          R"(db.users.insertOne({"name": "Alice", "age": 25}))",
          R"(commit)",
          R"(db.users.find({"name": "Alice"}))",
          R"(db.users.updateOne({"filter": {"_id": "..."}}, {"update": {"$set": {"age": 31}}}))",
          R"(db.users.deleteMany({"age": {"$lt": 18}}))",
          R"(db.users.createIndex({keys:{"age":1}, name:"age_idx", unique:false}))",
          R"(show indexes)",
          R"(db.users.aggregate({pipeline:[{"$match":{"age":{"$gte":18}}},{"$sort":{"age":1}}]}))",
          R"(serverStats)",
          R"(db.dropDatabase())",
      },
      &text);
  text += '\n';
  // The two Meta lines use AppendList too, so they get the two-space indent with no column.
  AppendList(
      "Meta:",
      {"help / exit / quit", "Every operator, stage and accumulator: docs/query-language.md"},
      &text);
  return text;
}

}  // namespace

// The static is built on the first call, and the language runs that initialization once even with
// concurrent callers. The returned reference stays valid for the rest of the program.
const std::string& HelpText() {
  static const std::string kText = BuildHelpText();
  return kText;
}

}  // namespace corvane
