// Collection method calls: db.<collection>.<method>(arguments), and the
// database-level db.createCollection(...) and db.dropDatabase(...).
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "corvane/json/json_reader.h"
#include "corvane/shell/arguments.h"
#include "corvane/shell/document_printer.h"
#include "corvane/shell/session.h"
#include "corvane/shell/text.h"

namespace corvane {

namespace {

constexpr std::string_view kCallUsage = "Usage: db.<collection>.<method>(...)\n";
constexpr std::string_view kCreateCollectionUsage = "Usage: db.createCollection('name')\n";
constexpr std::string_view kCreateCollectionCall = "db.createCollection";
// Only its length is used: it cuts the call name off a line that already matched
// "db.dropdatabase(" regardless of letter case.
constexpr std::string_view kDropDatabaseCall = "db.dropdatabase";  // compared in lower case
// Printed instead of sending anything when the argument text does not end in ")".
constexpr std::string_view kUnclosedCall =
    "Error: the call must end with \")\"; nothing was sent\n";

// True when the argument text, which begins with "(", ends with ")". A
// missing ")" or a trailing ";" would otherwise read as no argument, and
// a call without one can still act (find lists everything, drop drops).
bool CallIsClosed(std::string_view args) { return args.size() >= 2 && args.back() == ')'; }
// Only its length is used, to cut the call name off a line already matched without regard to case.
// The text left then starts at "(".
constexpr std::string_view kRunCommandCall = "db.runCommand";
constexpr std::string_view kRunCommandUsage = "Usage: db.runCommand({<command>: {arguments}})\n";

// The member `name` of `args` when it is a non-empty string, else "".
std::string StringMember(const DocumentPtr& args, std::string_view name) {
  // A null `args` reads as having no such member, giving "".
  const Value* value = args ? args->Find(name) : nullptr;
  return value && value->IsString() ? value->AsString() : std::string();
}

// The member `name` of `args` when it is a list, else nullptr.
ArrayPtr ListMember(const DocumentPtr& args, std::string_view name) {
  const Value* value = args ? args->Find(name) : nullptr;
  return value && value->IsArray() ? value->AsArray() : nullptr;
}

// Reads find's second argument {"projection": {...}, "sort": {...}, "skip":
// n, "limit": n}; every member is optional, any other member is refused.
Status ReadFindOptions(const DocumentPtr& given, FindOptions* options) {
  // No second argument leaves every option at its FindOptions default.
  if (given == nullptr) return Status::OK();
  for (const auto& [name, value] : given->Fields()) {
    if (name == "projection" || name == "sort") {
      if (!value.IsDocument()) {
        return Status::InvalidArgument(fmt::format("find {} must be an object", name));
      }
      (name == "sort" ? options->sort : options->projection) = value.AsDocument();
    } else if (name == "skip" || name == "limit") {
      // Any non-number becomes -1 so the range check refuses it. Examples: 10.5 fails the floor
      // test, 3e9 exceeds the int32 maximum, and 3 is stored as 3.
      const double n = value.IsDouble() ? value.AsDouble() : -1;  // shell numbers are doubles
      if (n < 0 || n > std::numeric_limits<int32_t>::max() || n != std::floor(n)) {
        return Status::InvalidArgument(
            fmt::format("find {} must be a whole number from 0 to 2147483647", name));
      }
      (name == "skip" ? options->skip : options->limit) = static_cast<int32_t>(n);
    } else {
      return Status::InvalidArgument(
          fmt::format("unknown find option: {} (expected projection, sort, skip or limit)", name));
    }
  }
  return Status::OK();
}

// True when `doc` holds exactly one member, `name`, whose value is an object.
bool IsWrapped(const DocumentPtr& doc, std::string_view name) {
  // `doc` is dereferenced without a null check, so callers must pass a document.
  const Value* member = doc->Find(name);
  return doc->FieldCount() == 1 && member != nullptr && member->IsDocument();
}

// Appends the error of a failed write, or "<done> <n> document(s)".
void PrintWritten(const Result<int32_t>& written, std::string_view done, std::string* out) {
  if (!written.Ok()) {
    PrintError(written.GetStatus(), out);
    return;
  }
  // Example: done "Updated" with 2 written gives "Updated 2 document(s)".
  AppendFormat(out, "{} {} document(s)\n", done, *written);
}

// Appends the error of a failed read, or the documents found.
void PrintFound(const Result<QueryResult>& found, std::string* out) {
  if (!found.Ok()) {
    PrintError(found.GetStatus(), out);
    return;
  }
  // The header shows the reply's count `n`, while the documents are listed and numbered one by
  // one.
  PrintDocuments(found->n, found->documents, out);
}

}  // namespace

// db.runCommand({name: {arguments}}): any server command, sent to the
// current database; the reply document is printed indented, or "OK".
void Session::ProcessRunCommand(std::string_view args, std::string* out) {
  // Comparing sizes tells whether ParseFindArgs appended a JSON error. A null result alone cannot
  // tell an error from "()".
  const size_t before = out->size();
  DocumentPtr call = ParseFindArgs(args, out);
  if (out->size() != before) return;  // the parse error is printed
  // Only a one-member object is a command, and its value must be an object or null. Example:
  // {ping: null} sends "ping" with no arguments, while {ping: 1} gets the usage line.
  const Value* value = call && call->FieldCount() == 1 ? &call->Fields()[0].second : nullptr;
  if (value == nullptr || !(value->IsDocument() || value->IsNull())) {
    *out += kRunCommandUsage;
    return;
  }
  const std::string& name = call->Fields()[0].first;
  Result<CommandResult> reply =
      client_->SendCommand(db_name_, name, value->IsDocument() ? value->AsDocument() : nullptr);
  if (!reply.Ok()) {
    PrintError(reply.GetStatus(), out);
    return;
  }
  Result<DocumentPtr> doc =
      reply->data ? ParseJSONDocument(*reply->data) : Result<DocumentPtr>(DocumentValue::Make());
  // Unreadable JSON and an empty object both print just "OK", so such reply text is never shown.
  if (!doc.Ok() || (*doc)->Empty()) {
    *out += "OK\n";
    return;
  }
  AppendIndentedJSON(Value::Document(*doc), "", "  ", out);
  *out += '\n';
}

// Routes a line beginning with "db.". The three database-level calls are matched first, without
// regard to case. Anything else is split into collection, method and argument text, and the call
// is sent only when the method exists and the text ends in ")".
void Session::ProcessDB(std::string_view line, std::string* out) {
  if (StartsWithIgnoreCase(line, "db.createcollection(")) {
    ProcessCreateCollection(line, out);
    return;
  }
  if (StartsWithIgnoreCase(line, "db.runcommand(")) {
    // The matched prefix "db.runcommand(" has the same length as kRunCommandCall plus "(", so the
    // cut leaves the text from "(" onward.
    if (!CallIsClosed(line.substr(kRunCommandCall.size()))) {
      *out += kUnclosedCall;
      return;
    }
    ProcessRunCommand(line.substr(kRunCommandCall.size()), out);
    return;
  }
  if (StartsWithIgnoreCase(line, "db.dropdatabase(")) {
    // The line matched "db.dropdatabase(" in any case, so cutting the call name's length leaves
    // the argument text from "(".
    if (!CallIsClosed(line.substr(kDropDatabaseCall.size()))) {
      *out += kUnclosedCall;
      return;
    }
    ProcessDropDatabase(out);
    return;
  }

  std::string_view rest = line;
  // Only lower-case "db." is stripped. For "DB.users.find()", rest keeps "DB", so the collection
  // becomes "DB" until the prefix check below rejects the line.
  if (rest.starts_with("db.")) rest.remove_prefix(3);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) {
    *out += kCallUsage;
    return;
  }
  std::string coll(rest.substr(0, dot));
  // The current collection is set before the method is known to exist, so an unknown method or an
  // unclosed call still changes it.
  coll_name_ = coll;

  std::string prefix = "db." + coll + ".";
  if (!line.starts_with(prefix)) {  // "DB." or "Db.": the collection is kept all the same
    *out += kCallUsage;
    return;
  }
  std::string_view call = line.substr(prefix.size());
  // The method name runs up to the first "(". Example: "find({a:1})" gives method "find" and args
  // "({a:1})".
  size_t paren = call.find('(');
  if (paren == std::string_view::npos) {
    *out += kCallUsage;
    return;
  }
  std::string_view method_name = call.substr(0, paren);
  // Names are matched case-sensitively, so "FIND" is reported as unknown.
  Method method = FindMethod(method_name);
  if (method == nullptr) {
    AppendFormat(out, "Unknown method: {}\n", method_name);
    return;
  }
  std::string_view args = call.substr(paren);
  // This is checked after the method lookup, so an unknown method is reported even when its call
  // is also unclosed.
  if (!CallIsClosed(args)) {
    *out += kUnclosedCall;
    return;
  }
  (this->*method)(coll, args, out);
}

void Session::ProcessCreateCollection(std::string_view line, std::string* out) {
  // Only the exact spelling has its argument text after the call name; any
  // other spelling leaves a text that is not in parentheses, so no name.
  std::string_view args = line;
  if (line.starts_with(kCreateCollectionCall)) {
    args.remove_prefix(kCreateCollectionCall.size());
    if (!CallIsClosed(args)) {
      *out += kUnclosedCall;
      return;
    }
  }
  // Gives the trimmed text between the parentheses with its quotes removed. Example: "('users')"
  // gives "users", and "()" gives empty, which prints the usage.
  std::string name = ExtractCreateName(args);
  if (name.empty()) {
    *out += kCreateCollectionUsage;
    return;
  }
  (void)CreateCollection(name, out);
}

// Shared by db.createCollection and db.<coll>.create. The return value lets Create make the new
// collection current only on success.
bool Session::CreateCollection(const std::string& name, std::string* out) {
  Result<CommandResult> reply =
      client_->SendCommand(db_name_, "createCollection", NameArgument(name));
  if (!reply.Ok()) {
    PrintError(reply.GetStatus(), out);
    return false;
  }
  AppendFormat(out, "Created collection '{}'\n", name);
  return true;
}

Session::Method Session::FindMethod(std::string_view name) {
  // A linear scan of a fixed table; the 13 in the type must equal the number of entries.
  static constexpr std::array<std::pair<std::string_view, Method>, 13> kMethods = {{
      {"find", &Session::Find},
      {"insertOne", &Session::InsertOne},
      {"insertMany", &Session::InsertMany},
      {"updateOne", &Session::UpdateOne},
      {"updateMany", &Session::UpdateMany},
      {"deleteOne", &Session::DeleteOne},
      {"deleteMany", &Session::DeleteMany},
      {"createIndex", &Session::CreateIndex},
      {"dropIndex", &Session::DropIndex},
      {"aggregate", &Session::Aggregate},
      {"stats", &Session::Stats},
      {"drop", &Session::Drop},
      {"create", &Session::Create},
  }};
  for (const auto& [method_name, method] : kMethods) {
    if (method_name == name) return method;
  }
  // nullptr tells ProcessDB that the method is unknown.
  return nullptr;
}

void Session::Find(std::string_view coll, std::string_view args, std::string* out) {
  // Comparing sizes tells whether ParseCallArgs already printed a JSON error, so the generic
  // message is added only when it did not.
  const size_t before = out->size();
  CallArguments read = ParseCallArgs(args, out);
  if (read.malformed) {
    // Sending the empty filter instead would list every document.
    if (out->size() == before) {
      *out += "Error: find takes ({filter}) or ({filter}, {options}), nothing else\n";
    }
    return;
  }
  FindOptions options;
  if (Status status = ReadFindOptions(read.second, &options); !status.Ok()) {
    PrintError(status, out);
    return;
  }
  // "()" reads no first argument, which becomes the empty filter and lists the whole collection.
  DocumentPtr filter = read.first ? read.first : DocumentValue::Make();
  PrintFound(client_->Query(db_name_, coll, filter, options), out);
}

void Session::InsertOne(std::string_view coll, std::string_view args, std::string* out) {
  // A positional call still reads: ('a', 1) is inserted as {"_0": "a", "_1": 1}.
  DocumentPtr document = ParseFindArgs(args, out);
  if (document == nullptr) {
    *out += "Error: document required\n";
    return;
  }
  PrintWritten(client_->Insert(db_name_, coll, {document}), "Inserted", out);
}

void Session::InsertMany(std::string_view coll, std::string_view args, std::string* out) {
  // A parse error and a missing member both give a null list here. After a JSON error, both the
  // parse message and the line below are printed.
  ArrayPtr list = ListMember(ParseFindArgs(args, out), "documents");
  std::vector<DocumentPtr> documents;
  if (list != nullptr) {
    documents.reserve(list->Len());
    for (const Value& element : list->Elements()) {
      if (!element.IsDocument()) {
        list = nullptr;  // every element must be a document; nothing is sent
        break;
      }
      documents.push_back(element.AsDocument());
    }
  }
  if (list == nullptr) {
    *out += "Error: {documents: [...]} required\n";
    return;
  }
  PrintWritten(client_->Insert(db_name_, coll, documents), "Inserted", out);
}

void Session::UpdateOne(std::string_view coll, std::string_view args, std::string* out) {
  UpdateDocuments(coll, args, /*multi=*/false, out);
}

void Session::UpdateMany(std::string_view coll, std::string_view args, std::string* out) {
  UpdateDocuments(coll, args, /*multi=*/true, out);
}

void Session::UpdateDocuments(std::string_view coll, std::string_view args, bool multi,
                              std::string* out) {
  CallArguments read = ParseCallArgs(args, out);
  DocumentPtr filter;
  DocumentPtr update;
  if (read.second == nullptr) {  // {"filter": {...}, "update": {...}}
    // GetArg also takes an object member whose name merely contains "filter", such as "myfilter",
    // when no exact one exists.
    filter = GetArg(read.first, "filter");
    update = GetArg(read.first, "update");
  } else if (IsWrapped(read.first, "filter") && IsWrapped(read.second, "update")) {
    filter = GetArg(read.first, "filter");  // ({"filter": {...}}, {"update": {...}})
    update = GetArg(read.second, "update");
  } else {  // ({filter}, {update})
    filter = read.first;
    update = read.second;
  }
  // Covers "()", a parse error and a missing or non-object member, so nothing is sent without both
  // documents.
  if (filter == nullptr || update == nullptr) {
    *out += "Error: filter and update required\n";
    return;
  }
  PrintWritten(client_->Update(db_name_, coll, filter, update, multi), "Updated", out);
}

void Session::DeleteOne(std::string_view coll, std::string_view args, std::string* out) {
  DeleteDocuments(coll, args, /*just_one=*/true, out);
}

void Session::DeleteMany(std::string_view coll, std::string_view args, std::string* out) {
  DeleteDocuments(coll, args, /*just_one=*/false, out);
}

void Session::DeleteDocuments(std::string_view coll, std::string_view args, bool just_one,
                              std::string* out) {
  // "()" reads nothing and is refused, so deleteMany() cannot empty a collection; deleteMany({})
  // sends the empty filter.
  DocumentPtr filter = ParseFindArgs(args, out);
  if (filter == nullptr) {
    *out += "Error: filter required\n";
    return;
  }
  PrintWritten(client_->Delete(db_name_, coll, filter, just_one), "Deleted", out);
}

void Session::CreateIndex(std::string_view coll, std::string_view args, std::string* out) {
  DocumentPtr parsed = ParseFindArgs(args, out);
  if (parsed == nullptr) {
    *out += "Usage: db.<coll>.createIndex({keys: {...}, name: '...', unique: false})\n";
    return;
  }
  std::string name = StringMember(parsed, "name");
  // A missing, empty or non-string name defaults from the collection: "users" gives "idx_users".
  if (name.empty()) name = "idx_" + std::string(coll);
  const Value* unique = parsed->Find("unique");
  const Value* keys = parsed->Find("keys");
  if (keys == nullptr || !keys->IsDocument()) {
    *out += "Error: keys map required\n";
    return;
  }
  Status status = client_->CreateIndex(db_name_, coll, name, keys->AsDocument(),
                                       unique && unique->IsBoolean() && unique->AsBoolean());
  if (!status.Ok()) {
    PrintError(status, out);
    return;
  }
  AppendFormat(out, "Created index '{}'\n", name);
}

void Session::DropIndex(std::string_view coll, std::string_view args, std::string* out) {
  const size_t before = out->size();
  std::string name = StringMember(ParseFindArgs(args, out), "name");
  const bool parse_error = out->size() != before;  // then the raw text is no name either
  // A bare name is read from the parentheses. Example: ('age_idx') parses positionally to {"_0":
  // "age_idx"}, which has no "name", so ExtractCreateName gives "age_idx".
  if (name.empty() && !parse_error) name = ExtractCreateName(args);
  if (name.empty()) {
    *out += "Usage: db.<coll>.dropIndex({name: '...'})\n";
    return;
  }
  Status status = client_->DropIndex(db_name_, coll, name);
  if (!status.Ok()) {
    PrintError(status, out);
    return;
  }
  AppendFormat(out, "Dropped index '{}'\n", name);
}

void Session::Aggregate(std::string_view coll, std::string_view args, std::string* out) {
  // Only {pipeline: [...]} works. A bare list, a positional call or a non-list pipeline all print
  // the usage.
  ArrayPtr pipeline = ListMember(ParseFindArgs(args, out), "pipeline");
  if (pipeline == nullptr) {
    *out += "Usage: db.<coll>.aggregate({pipeline: [...]})\n";
    return;
  }
  PrintFound(client_->Aggregate(db_name_, coll, pipeline), out);
}

// The argument text is ignored, so stats() and stats(x) send the same command.
void Session::Stats(std::string_view coll, std::string_view, std::string* out) {
  Result<CommandResult> reply =
      client_->SendCommand(db_name_, "collectionStats", NameArgument(coll));
  if (!reply.Ok()) {
    PrintError(reply.GetStatus(), out);
    return;
  }
  if (reply->data) *out += *reply->data;  // the server's text as it came
  *out += '\n';
}

void Session::Drop(std::string_view coll, std::string_view, std::string* out) {
  Result<CommandResult> reply =
      client_->SendCommand(db_name_, "dropCollection", NameArgument(coll));
  if (!reply.Ok()) {
    PrintError(reply.GetStatus(), out);
    return;
  }
  AppendFormat(out, "Dropped collection '{}'\n", coll);
  // The current collection is cleared only after the server accepted the drop.
  coll_name_.clear();
}

// The receiver collection is ignored and the name comes from the arguments: db.x.create('y')
// creates "y". ProcessDB has already made "x" current, so a failed create leaves "x" current.
void Session::Create(std::string_view, std::string_view args, std::string* out) {
  std::string name = ExtractCreateName(args);
  if (name.empty()) {
    coll_name_.clear();
    *out += kCreateCollectionUsage;
    return;
  }
  if (CreateCollection(name, out)) coll_name_ = name;
}

}  // namespace corvane
