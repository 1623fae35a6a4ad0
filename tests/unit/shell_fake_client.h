// A scripted ShellClient for the shell's unit tests: it records every call
// as one line of text and answers from fields the test sets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/shell/shell_client.h"

namespace corvane {

// Every override except Connect and Close goes through Record, so setting `error` makes each of
// those calls fail. The call's line is still appended to `calls` before the error is returned.
class FakeShellClient : public ShellClient {
 public:
  // Answers. `error`, when set, is what every call but Close returns.
  std::optional<Status> error;
  // Connect answers only from this field and never from `error`, so a test can make connecting
  // fail while leaving every other call working, or the other way round.
  std::optional<Status> connect_error;
  // Query and Aggregate both return this same value, whatever filter or pipeline they were given.
  QueryResult found;
  // Insert, Update and Delete all return this number whatever they were sent, so a test can tell a
  // printed count came from the client and not from the input.
  int32_t count = 1;
  // SendCommand copies the entry for the command name into the reply's data. A missing name and an
  // entry holding nullopt both give a reply with no data.
  std::map<std::string, std::optional<std::string>> command_data;  // by command name
  // BeginTransaction returns this value. Commit and Abort record whatever id they receive without
  // comparing it to this one.
  uint64_t tx_id = 1;
  // This text is parsed again on every successful Authenticate, so changing it between calls
  // changes the next answer.
  std::string auth_reply = R"({"role":"admin","username":"admin"})";
  std::string stats = R"({"metrics":{"op_count":3},"qps":0.5})";

  // "Query test users {\"a\":1}", ...
  std::vector<std::string> calls;

  Status Connect() override {
    calls.push_back("Connect");
    return connect_error.value_or(Status::OK());
  }
  Status Close() override {
    calls.push_back("Close");
    return Status::OK();
  }
  Status Ping() override { return Record("Ping"); }

  // Options that are set follow the filter: " projection {...} sort {...}
  // skip N limit N".
  Result<QueryResult> Query(std::string_view db, std::string_view coll, const DocumentPtr& filter,
                            const FindOptions& options) override {
    // The options are appended in a fixed order, projection, sort, skip and then limit, however
    // the caller wrote them. A skip or limit of 0 is left out, so 0 and "not given" record the
    // same way.
    std::string text = Json(filter);
    if (options.projection) text += " projection " + Json(options.projection);
    if (options.sort) text += " sort " + Json(options.sort);
    if (options.skip != 0) text += " skip " + std::to_string(options.skip);
    if (options.limit != 0) text += " limit " + std::to_string(options.limit);
    // The line is recorded before the error check, so a failed Query still appears in `calls`.
    if (Status s = Record("Query", db, coll, text); !s.Ok()) return s;
    return found;
  }
  Result<int32_t> Insert(std::string_view db, std::string_view coll,
                         const std::vector<DocumentPtr>& documents) override {
    std::string texts;
    // Each document is followed by ";", so an empty vector records "Insert test users " with the
    // trailing space from Record.
    for (const DocumentPtr& doc : documents) texts += Json(doc) + ";";
    if (Status s = Record("Insert", db, coll, texts); !s.Ok()) return s;
    return count;
  }
  Result<int32_t> Update(std::string_view db, std::string_view coll, const DocumentPtr& filter,
                         const DocumentPtr& update, bool multi) override {
    if (Status s = Record("Update", db, coll,
                          Json(filter) + " " + Json(update) + (multi ? " multi" : " one"));
        !s.Ok()) {
      return s;
    }
    return count;
  }
  Result<int32_t> Delete(std::string_view db, std::string_view coll, const DocumentPtr& filter,
                         bool just_one) override {
    if (Status s = Record("Delete", db, coll, Json(filter) + (just_one ? " one" : " many"));
        !s.Ok()) {
      return s;
    }
    return count;
  }
  Result<CommandResult> SendCommand(std::string_view db, std::string_view command,
                                    const DocumentPtr& args) override {
    if (Status s = Record("Command", db, command, Json(args)); !s.Ok()) return s;
    // The reply starts with its first field true and no data, and only a command_data entry adds
    // data.
    CommandResult reply{true, std::nullopt};
    if (auto it = command_data.find(std::string(command)); it != command_data.end()) {
      reply.data = it->second;
    }
    return reply;
  }
  Status CreateIndex(std::string_view db, std::string_view coll, std::string_view name,
                     const DocumentPtr& keys, bool unique) override {
    return Record("CreateIndex", db, coll,
                  std::string(name) + " " + Json(keys) + (unique ? " unique" : ""));
  }
  Status DropIndex(std::string_view db, std::string_view coll, std::string_view name) override {
    return Record("DropIndex", db, coll, std::string(name));
  }
  Result<QueryResult> Aggregate(std::string_view db, std::string_view coll,
                                const ArrayPtr& pipeline) override {
    // The status of AppendJSON is discarded, so whatever text it produced is recorded as is.
    std::string text;
    (void)AppendJSON(Value::Array(pipeline), &text);
    if (Status s = Record("Aggregate", db, coll, text); !s.Ok()) return s;
    return found;
  }
  Result<uint64_t> BeginTransaction(std::string_view db) override {
    if (Status s = Record("Begin", db); !s.Ok()) return s;
    return tx_id;
  }
  Status CommitTransaction(std::string_view db, uint64_t tx) override {
    return Record("Commit", db, std::to_string(tx));
  }
  Status AbortTransaction(std::string_view db, uint64_t tx) override {
    return Record("Abort", db, std::to_string(tx));
  }
  Result<DocumentPtr> Authenticate(std::string_view user, std::string_view password) override {
    // The password is recorded in plain text, so a test can check exactly what was sent.
    if (Status s = Record("Auth", user, password); !s.Ok()) return s;
    return ParseJSONDocument(auth_reply);
  }
  Result<DocumentPtr> GetStats() override {
    if (Status s = Record("Stats"); !s.Ok()) return s;
    return ParseJSONDocument(stats);
  }

 private:
  // A null document is written as "none", which keeps "no argument" apart from "{}". For example,
  // dropDatabase records "Command test dropDatabase none".
  static std::string Json(const DocumentPtr& doc) {
    if (doc == nullptr) return "none";
    std::string text;
    (void)AppendJSON(*doc, &text);
    return text;
  }

  // A fold expression appends " " and then each part, so every part must be appendable to
  // std::string. For example, Record("Delete", "test", "users", "{} many") gives "Delete test
  // users {} many". The result is `error` when that is set, otherwise OK.
  template <typename... Parts>
  Status Record(std::string_view op, const Parts&... parts) {
    std::string call(op);
    ((call += " ", call += parts), ...);
    calls.push_back(std::move(call));
    return error.value_or(Status::OK());
  }
};

// Documents from JSON texts, for scripted query results.
inline QueryResult Found(int32_t count, const std::vector<std::string>& texts) {
  // The count is taken separately from the texts, so a scripted result may report a count that
  // differs from the number of documents. The result of ParseJSONDocument is dereferenced without
  // a check, so every text must parse.
  QueryResult found{count, {}};
  for (const std::string& text : texts) found.documents.push_back(*ParseJSONDocument(text));
  return found;
}

}  // namespace corvane
