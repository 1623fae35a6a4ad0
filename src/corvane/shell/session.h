// Session: the shell's state between lines and the commands that use it.
//
// One Session per program run, on one thread. Each command line is run by
// ProcessCommand, which appends everything the command prints to `out`;
// the caller writes it out. Failures of the client are printed as
// "Error: <message>" and leave the session as it was.
//
// Top-level commands (use, show, auth, begin/commit/rollback, serverStats,
// help, exit) live in session.cc; lines starting with "db." are collection
// method calls, in collection_methods.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/shell/shell_client.h"

namespace corvane {

class Session {
 public:
  enum class Next { kContinue, kExit };

  // `client` is connected and outlives the session.
  explicit Session(ShellClient* client) : client_(client) {}

  // Runs one line, already trimmed and not empty. kExit after exit/quit.
  Next ProcessCommand(std::string_view line, std::string* out);

  // Authenticates as the auth command does, printing the same lines;
  // false when the server refused.
  bool Login(std::string_view user, std::string_view password, std::string* out);

  const std::string& DbName() const { return db_name_; }
  const std::string& CollName() const { return coll_name_; }
  uint64_t ActiveTx() const { return active_tx_; }

 private:
  using Method = void (Session::*)(std::string_view coll, std::string_view args, std::string* out);

  // session.cc
  void ProcessUse(const std::vector<std::string_view>& words, std::string* out);
  void ProcessShow(const std::vector<std::string_view>& words, std::string* out);
  // Prints every element of the list `member` of a command's reply.
  void PrintNameList(std::string_view db, std::string_view command, const DocumentPtr& args,
                     std::string_view member, std::string_view empty_text, std::string* out);
  void ProcessAuth(std::string_view line, std::string* out);
  void ProcessBegin(std::string* out);
  void ProcessEndTransaction(bool commit, std::string* out);
  void ProcessServerStats(std::string* out);
  void ProcessDropDatabase(std::string* out);

  // collection_methods.cc
  void ProcessDB(std::string_view line, std::string* out);
  void ProcessRunCommand(std::string_view args, std::string* out);
  void ProcessCreateCollection(std::string_view line, std::string* out);
  // Sends createCollection for `name`; prints the outcome; true when made.
  bool CreateCollection(const std::string& name, std::string* out);
  static Method FindMethod(std::string_view name);
  void Find(std::string_view coll, std::string_view args, std::string* out);
  void InsertOne(std::string_view coll, std::string_view args, std::string* out);
  void InsertMany(std::string_view coll, std::string_view args, std::string* out);
  void UpdateOne(std::string_view coll, std::string_view args, std::string* out);
  void UpdateMany(std::string_view coll, std::string_view args, std::string* out);
  void UpdateDocuments(std::string_view coll, std::string_view args, bool multi, std::string* out);
  void DeleteOne(std::string_view coll, std::string_view args, std::string* out);
  void DeleteMany(std::string_view coll, std::string_view args, std::string* out);
  void DeleteDocuments(std::string_view coll, std::string_view args, bool just_one,
                       std::string* out);
  void CreateIndex(std::string_view coll, std::string_view args, std::string* out);
  void DropIndex(std::string_view coll, std::string_view args, std::string* out);
  void Aggregate(std::string_view coll, std::string_view args, std::string* out);
  void Stats(std::string_view coll, std::string_view args, std::string* out);
  void Drop(std::string_view coll, std::string_view args, std::string* out);
  void Create(std::string_view coll, std::string_view args, std::string* out);

  ShellClient* client_;
  std::string db_name_ = "test";
  std::string coll_name_;   // the collection of the last method call
  uint64_t active_tx_ = 0;  // 0: no transaction begun by this shell
};

// Appends "Error: <message>\n".
void PrintError(const Status& status, std::string* out);

}  // namespace corvane
