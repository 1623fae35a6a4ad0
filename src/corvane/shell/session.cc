/*
 * Implements the Session's top-level commands. ProcessCommand splits the line into words,
 * lowercases the first and dispatches on it; each handler appends what it prints to out. The state
 * kept between lines is the database name, the last collection name and the active transaction id:
 * use resets the collection, and begin, commit and rollback set or clear the transaction. Client
 * failures are appended through PrintError and leave that state unchanged.
 */
#include "corvane/shell/session.h"

#include "corvane/json/json_reader.h"
#include "corvane/json/value_text.h"
#include "corvane/shell/arguments.h"
#include "corvane/shell/document_printer.h"
#include "corvane/shell/help_text.h"
#include "corvane/shell/text.h"

namespace corvane {

namespace {

// Printed both when show has no target and when the target is unknown.
constexpr std::string_view kShowUsage = "Usage: show <dbs|collections>\n";

// A member of a reply document as plain text: a string as it stands, any
// other value in its text form, nothing when missing.
std::string MemberText(const DocumentPtr& doc, std::string_view name) {
  // A null reply document or a missing member gives "" rather than an error.
  const Value* value = doc ? doc->Find(name) : nullptr;
  if (value == nullptr) return "";
  return value->IsString() ? value->AsString() : ValueString(*value);
}

}  // namespace

void PrintError(const Status& status, std::string* out) {
  AppendFormat(out, "Error: {}\n", status.Message());
}

Session::Next Session::ProcessCommand(std::string_view line, std::string* out) {
  std::vector<std::string_view> words = SplitFields(line);
  if (words.empty()) return Next::kContinue;
  // Only the command word is lowercased: "USE Foo" switches to database "Foo" as written.
  std::string command = AsciiLower(words[0]);

  if (command == "db") {
    // A bare "db" goes to ProcessDB along with the "db." lines, as the whole original line.
    ProcessDB(line, out);
  } else if (command == "use") {
    ProcessUse(words, out);
  } else if (command == "help") {
    *out += HelpText();
  } else if (command == "exit" || command == "quit") {
    *out += "Goodbye!\n";
    return Next::kExit;
  } else if (command == "show") {
    ProcessShow(words, out);
  } else if (command == "auth" || command.starts_with("auth(")) {  // as help writes it
    ProcessAuth(line, out);
  } else if (command == "begin") {
    ProcessBegin(out);
  } else if (command == "commit") {
    ProcessEndTransaction(/*commit=*/true, out);
  } else if (command == "rollback" || command == "abort") {
    ProcessEndTransaction(/*commit=*/false, out);
  } else if (command == "serverstats") {
    ProcessServerStats(out);
  } else if (command.starts_with("db.")) {
    ProcessDB(line, out);
  } else {
    // The message shows the lowercased command word.
    AppendFormat(out, "Unknown command: {} (type 'help' for help)\n", command);
  }
  return Next::kContinue;
}

void Session::ProcessUse(const std::vector<std::string_view>& words, std::string* out) {
  if (words.size() < 2) {
    *out += "Usage: use <database>\n";
    return;
  }
  // Any words after the name are ignored.
  db_name_ = std::string(words[1]);
  coll_name_.clear();
  AppendFormat(out, "Switched to database '{}'\n", db_name_);
}

void Session::ProcessShow(const std::vector<std::string_view>& words, std::string* out) {
  if (words.size() < 2) {
    *out += kShowUsage;
    return;
  }
  std::string what = AsciiLower(words[1]);
  if (what == "dbs") {
    // The database list is always asked of "admin", whatever database is current.
    PrintNameList("admin", "listDatabases", nullptr, "databases", "", out);
  } else if (what == "collections") {
    PrintNameList(db_name_, "listCollections", nullptr, "collections", "", out);
  } else if (what == "indexes") {
    if (coll_name_.empty()) {
      *out += "Error: first select a collection with db.<collection>.find() or similar\n";
      return;
    }
    PrintNameList(db_name_, "listIndexes", NameArgument(coll_name_), "indexes",
                  "No indexes found\n", out);
  } else {
    *out += kShowUsage;
  }
}

void Session::PrintNameList(std::string_view db, std::string_view command, const DocumentPtr& args,
                            std::string_view member, std::string_view empty_text,
                            std::string* out) {
  Result<CommandResult> reply = client_->SendCommand(db, command, args);
  if (!reply.Ok()) {
    PrintError(reply.GetStatus(), out);
    return;
  }
  // A reply without data, with data that does not parse, or without an array under `member` prints
  // nothing at all, not even an error.
  if (!reply->data) return;
  Result<DocumentPtr> doc = ParseJSONDocument(*reply->data);
  if (!doc.Ok()) return;
  const Value* list = (*doc)->Find(member);
  if (list == nullptr || !list->IsArray()) return;
  const std::vector<Value>& names = list->AsArray()->Elements();
  // empty_text is "" for dbs and collections, so an empty list of those prints nothing.
  if (names.empty()) *out += empty_text;
  for (const Value& name : names) {
    *out += name.IsString() ? name.AsString() : ValueString(name);
    *out += '\n';
  }
}

void Session::ProcessAuth(std::string_view line, std::string* out) {
  auto credentials = ParseAuthArgs(line);
  if (!credentials) {
    *out += "Usage: auth('username', 'password')\n";
    return;
  }
  (void)Login(credentials->first, credentials->second, out);
}

bool Session::Login(std::string_view user, std::string_view password, std::string* out) {
  Result<DocumentPtr> reply = client_->Authenticate(user, password);
  if (!reply.Ok()) {
    PrintError(reply.GetStatus(), out);
    return false;
  }
  // Missing reply fields print as empty text, e.g. "Authenticated as  (role: )".
  AppendFormat(out, "Authenticated as {} (role: {})\n", MemberText(*reply, "username"),
               MemberText(*reply, "role"));
  return true;
}

void Session::ProcessBegin(std::string* out) {
  // Zero means no transaction, so only one can be open at a time.
  if (active_tx_ != 0) {
    AppendFormat(out, "Already in transaction (txID: {})\n", active_tx_);
    return;
  }
  Result<uint64_t> tx_id = client_->BeginTransaction(db_name_);
  if (!tx_id.Ok()) {
    PrintError(tx_id.GetStatus(), out);
    return;
  }
  active_tx_ = *tx_id;
  AppendFormat(out, "Transaction started (txID: {})\n", active_tx_);
}

void Session::ProcessEndTransaction(bool commit, std::string* out) {
  if (active_tx_ == 0) {
    *out += "No active transaction\n";
    return;
  }
  // The database current now, which may differ from the one of the begin.
  Status status = commit ? client_->CommitTransaction(db_name_, active_tx_)
                         : client_->AbortTransaction(db_name_, active_tx_);
  if (!status.Ok()) {
    PrintError(status, out);
    return;
  }
  // The id is cleared only on success; after a failed commit the transaction stays recorded, so
  // commit or rollback can be tried again.
  active_tx_ = 0;
  *out += commit ? "Transaction committed\n" : "Transaction rolled back\n";
}

void Session::ProcessServerStats(std::string* out) {
  Result<DocumentPtr> stats = client_->GetStats();
  if (!stats.Ok()) {
    PrintError(stats.GetStatus(), out);
    return;
  }
  // A null stats document is printed as an empty document.
  DocumentPtr doc = *stats ? *stats : DocumentValue::Make();
  AppendIndentedJSON(Value::Document(doc), "", "  ", out);
  *out += '\n';
}

// Drops the current database but keeps db_name_, so the prompt still shows it.
void Session::ProcessDropDatabase(std::string* out) {
  Result<CommandResult> reply = client_->SendCommand(db_name_, "dropDatabase", nullptr);
  if (!reply.Ok()) {
    PrintError(reply.GetStatus(), out);
    return;
  }
  AppendFormat(out, "Database '{}' dropped\n", db_name_);
}

}  // namespace corvane
