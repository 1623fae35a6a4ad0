// The command, index and aggregation handlers.
//
// Definitions (explicit collection creation, drops, index creation and
// drops) are logged with the definition operation codes so that a restart
// restores them. They hold definitions_mu_ exclusively, so no document
// write runs meanwhile and the log holds them in the order memory saw them;
// each is checked before it is logged and logged before it is made. An
// index, whose building may refuse it, is built first and logged before
// it becomes visible (the collection's commit hook), so that no request
// sees an index a restart would not bring back.

#include <fmt/format.h>

#include <algorithm>

#include "corvane/engine/matching.h"
#include "corvane/json/document_json.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/query/filter.h"
#include "corvane/query/pipeline.h"
#include "corvane/recovery/definition_record.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"
#include "corvane/storage/log_json.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;
using protocol::TextOf;

namespace {

// The documents of `coll` that `filter` matches (all when null), pushed
// into a pipeline as the collection is read. With `fields`, the fields the
// pipeline reads (when it can tell), only those are decoded.
DocumentSource MatchingData(const Collection& coll, const Filter* filter,
                            std::optional<std::vector<std::string>> fields) {
  return [&coll, filter, fields = std::move(fields)](DocumentSink& sink) {
    ScanMatchingData(coll, filter, fields ? &*fields : nullptr,
                     [&sink](const DocumentPtr& doc) { return sink.Push(doc); });
  };
}

// Runs `whole`, compiled from `stages`, on the collection, holding at most
// `memory_limit` bytes. A first element that holds "$match" alone is
// applied while reading, through an index where one answers it
// (matching.h), and the rest of the pipeline runs on what it selected: the
// same result as the whole pipeline on every record.
Result<std::vector<DocumentPtr>> RunPipeline(const Collection& coll, const ArrayValue& stages,
                                             const Pipeline& whole, int64_t memory_limit) {
  const std::vector<Value>& elements = stages.Elements();
  if (!elements.empty() && elements.front().IsDocument()) {
    const DocumentValue& first = *elements.front().AsDocument();
    const Value* match = first.Find("$match");
    if (first.FieldCount() == 1 && match != nullptr && match->IsDocument()) {
      Result<Filter> filter = CompileFilter(*match->AsDocument());
      ArrayPtr rest_stages =
          ArrayValue::Make(std::vector<Value>(elements.begin() + 1, elements.end()));
      Result<Pipeline> rest = CompilePipeline(*rest_stages);
      if (filter.Ok() && rest.Ok()) {
        return rest->Execute(MatchingData(coll, &*filter, rest->InputFields()), memory_limit);
      }
    }
  }
  return whole.Execute(MatchingData(coll, nullptr, whole.InputFields()), memory_limit);
}

// The "name" argument of a command; missing, unreadable or not a string
// counts as the empty name.
std::string NameArgument(const protocol::Bytes& args) {
  Result<DocumentPtr> doc = JSONToDocValue(TextOf(args));
  if (!doc.Ok()) return "";
  const Value* name = (*doc)->Find("name");
  return name != nullptr && name->IsString() ? name->AsString() : "";
}

// {"<key>":[names…]}; an empty list is [], never null.
std::string NameListDocument(std::string_view key, const std::vector<std::string>& names) {
  std::string out = "{";
  AppendJSONString(key, &out);
  out += ":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    AppendJSONString(names[i], &out);
  }
  out += "]}";
  return out;
}

// {"indexes":[{"keys":{…},"name":…,"unique":…},…]} by name, keys in the
// typed form, so that they read back as created.
Result<std::string> IndexDefinitionsDocument(std::vector<Collection::IndexSpec> definitions) {
  std::sort(definitions.begin(), definitions.end(),
            [](const Collection::IndexSpec& a, const Collection::IndexSpec& b) {
              return a.name < b.name;
            });
  std::string out = "{\"indexes\":[";
  for (size_t i = 0; i < definitions.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"keys\":";
    CORVANE_RETURN_IF_ERROR(AppendJSON(*definitions[i].keys, &out, JSONDateForm::kLog));
    out += ",\"name\":";
    AppendJSONString(definitions[i].name, &out);
    out += definitions[i].unique ? ",\"unique\":true}" : ",\"unique\":false}";
  }
  out += "]}";
  return out;
}

std::string StatsDocument(const CollectionStats& stats) {
  std::string avg = JSONNumber(stats.avg_document_size);
  return fmt::format(
      "{{\"DocumentCount\":{},\"TotalSize\":{},\"AvgDocumentSize\":{},\"IndexCount\":{},"
      "\"StorageSize\":{}}}",
      stats.document_count, stats.total_size, avg, stats.index_count, stats.storage_size);
}

}  // namespace

ReplyResponse Server::HandleCommand(const protocol::CommandRequest& req) {
  const std::string& command = req.command;
  if (command == "ping") return OkReply(0);
  if (command == "listDatabases") {
    std::vector<std::string> names;
    {
      ReaderLock lock(&mu_);
      names.reserve(databases_.size());
      for (const auto& [name, db] : databases_) {
        if (name != kSystemDatabase) names.push_back(name);
      }
    }
    return OkReply(0, {NameListDocument("databases", names)});
  }
  if (command == "dropDatabase") return DropDatabase(req.database);
  if (command == "backup") return Backup(req.args);
  if (IsUserCommand(command)) return HandleUserCommand(req);
  if (IsClusterCommand(command)) {
    return ErrorReply("replication is not configured");  // members route these themselves
  }
  if (command != "listCollections" && command != "listIndexes" && command != "collectionStats" &&
      command != "createCollection" && command != "dropCollection" &&
      command != "indexDefinitions") {
    return ErrorReply(fmt::format("unknown command: {}", command));
  }

  const std::string name = NameArgument(req.args);
  if (command == "createCollection") return CreateCollection(req.database, name);
  if (command == "dropCollection") return DropCollection(req.database, name);

  Result<std::shared_ptr<Database>> found_db = GetOrCreateDB(req.database);
  if (!found_db.Ok()) return ErrorReply(found_db.GetStatus().Message());
  Database& db = **found_db;
  if (command == "listCollections") {
    return OkReply(0, {NameListDocument("collections", db.ListCollections())});
  }

  Result<std::shared_ptr<Collection>> coll = db.GetCollection(name);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());
  if (command == "listIndexes") {
    return OkReply(0, {NameListDocument("indexes", (*coll)->ListIndexes())});
  }
  if (command == "indexDefinitions") {
    Result<std::string> definitions = IndexDefinitionsDocument((*coll)->IndexSpecs());
    if (!definitions.Ok()) return ErrorReply(definitions.GetStatus().Message());
    return OkReply(0, {std::move(*definitions)});
  }
  return OkReply(0, {StatsDocument((*coll)->GetStats())});  // collectionStats
}

ReplyResponse Server::CreateCollection(const std::string& db_name, const std::string& name) {
  WriterLock defining(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  if (Status ok = CheckName("collection", name); !ok.Ok()) return ErrorReply(ok.Message());
  Result<std::shared_ptr<Database>> db = GetOrCreateDB(db_name);
  if (!db.Ok()) return ErrorReply(db.GetStatus().Message());
  if ((*db)->HasCollection(name)) return ErrorReply(kErrDuplicateKey.Message());
  Status logged = LogDefinition(wal::kOpCreateCollection, db_name, name, "");
  if (!logged.Ok()) return ErrorReply(logged.Message());
  Result<std::shared_ptr<Collection>> created = (*db)->CreateCollection(name, CollectionOptions{});
  if (!created.Ok()) return ErrorReply(created.GetStatus().Message());
  return OkReply(0);
}

ReplyResponse Server::DropCollection(const std::string& db_name, const std::string& name) {
  WriterLock defining(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  Result<std::shared_ptr<Database>> db = GetOrCreateDB(db_name);
  if (!db.Ok()) return ErrorReply(db.GetStatus().Message());
  if (!(*db)->HasCollection(name)) return ErrorReply(kErrCollectionNotFound.Message());
  Status logged = LogDefinition(wal::kOpDropCollection, db_name, name, "");
  if (!logged.Ok()) return ErrorReply(logged.Message());
  if (Status dropped = (*db)->DropCollection(name); !dropped.Ok()) {
    return ErrorReply(dropped.Message());
  }
  return OkReply(0);
}

ReplyResponse Server::Backup(const protocol::Bytes& args) {
  Result<DocumentPtr> doc = JSONToDocValue(TextOf(args));
  const Value* dir = doc.Ok() ? (*doc)->Find("dir") : nullptr;
  if (dir == nullptr || !dir->IsString() || dir->AsString().empty()) {
    return ErrorReply("backup: want {\"dir\": \"<directory>\"}");
  }
  StorageEngine* engine = Storage();
  if (engine == nullptr) return ErrorReply("storage not initialized");
  Result<BackupSummary> backup = engine->Backup(dir->AsString());
  if (!backup.Ok()) return ErrorReply(backup.GetStatus().Message());
  std::string reply = "{\"bytes\":" + std::to_string(backup->bytes) +
                      ",\"collections\":" + std::to_string(backup->collections) + ",\"dir\":";
  AppendJSONString(dir->AsString(), &reply);
  reply += ",\"documents\":" + std::to_string(backup->documents) +
           ",\"lsn\":" + std::to_string(backup->lsn) +
           ",\"seconds\":" + JSONNumber(backup->seconds) +
           ",\"writes_held_seconds\":" + JSONNumber(backup->capture_seconds) + "}";
  return OkReply(0, {std::move(reply)});
}

ReplyResponse Server::DropDatabase(const std::string& name) {
  WriterLock defining(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  WriterLock lock(&mu_);  // server lock, then the database's
  auto it = databases_.find(name);
  if (it == databases_.end()) return OkReply(0);
  Status logged = LogDefinition(wal::kOpDropDatabase, name, "", "");
  if (!logged.Ok()) return ErrorReply(logged.Message());
  it->second->DropDatabase();
  databases_.erase(it);
  return OkReply(0);
}

ReplyResponse Server::HandleCreateIndex(const protocol::CreateIndexRequest& req) {
  Result<DocumentPtr> keys = JSONToDocValue(TextOf(req.keys));  // parsed before the lock
  WriterLock defining(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  if (Status ok = CheckName("index", req.name); !ok.Ok()) return ErrorReply(ok.Message());
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.database, req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());
  if (!keys.Ok()) return ErrorReply(keys.GetStatus().Message());
  Result<std::string> keys_text = DocValueToLogJSON(**keys);
  if (!keys_text.Ok()) return ErrorReply(keys_text.GetStatus().Message());
  std::string definition = EncodeIndexDefinition(req.name, *keys_text, req.unique);
  Status created = (*coll)->CreateIndex(req.name, **keys, req.unique, [&] {
    return LogDefinition(wal::kOpCreateIndex, req.database, req.collection, definition);
  });
  if (!created.Ok()) return ErrorReply(created.Message());
  return OkReply(0);
}

ReplyResponse Server::HandleDropIndex(const protocol::DropIndexRequest& req) {
  WriterLock defining(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.database, req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());
  std::vector<std::string> names = (*coll)->ListIndexes();
  if (std::find(names.begin(), names.end(), req.name) != names.end()) {
    Status logged =
        LogDefinition(wal::kOpDropIndex, req.database, req.collection, EncodeIndexName(req.name));
    if (!logged.Ok()) return ErrorReply(logged.Message());
  }
  // A missing index gets the collection's own error.
  Status dropped = (*coll)->DropIndex(req.name);
  if (!dropped.Ok()) return ErrorReply(dropped.Message());
  return OkReply(0);
}

ReplyResponse Server::HandleAggregate(const protocol::AggregateRequest& req) {
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.database, req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());

  ArrayPtr stages = ArrayValue::Make();
  if (req.pipeline) {
    Result<Value> parsed = ParseJSON(*req.pipeline);
    if (!parsed.Ok()) return ErrorReply(parsed.GetStatus().Message());
    if (parsed->IsArray()) {
      stages = parsed->AsArray();
    } else if (!parsed->IsNull()) {
      return ErrorReply("json: cannot read " + std::string(TypeName(parsed->Type())) +
                        " into a pipeline array");
    }
  }
  Result<Pipeline> pipeline = CompilePipeline(*stages);
  if (!pipeline.Ok()) return ErrorReply(pipeline.GetStatus().Message());

  // Stages work on the documents as given: stored data is shared, never
  // changed in place, and every stage that changes a document builds a new
  // one.
  Result<std::vector<DocumentPtr>> output =
      RunPipeline(**coll, *stages, *pipeline, pipeline_memory_limit_);
  if (!output.Ok()) return ErrorReply(output.GetStatus().Message());
  std::vector<std::string> texts;
  texts.reserve(output->size());
  for (const DocumentPtr& doc : *output)
    texts.push_back(DocValueToJSON(*doc, ReplyFormOf(req.typed)));
  const int32_t n = static_cast<int32_t>(texts.size());
  return OkReply(n, std::move(texts));
}

}  // namespace corvane
