#include "corvane/server/snapshot_load.h"

#include <utility>
#include <vector>

#include "corvane/engine/record_summary.h"
#include "corvane/engine/stored_form.h"

namespace corvane {

namespace {

// The collection being filled and the indexes it gets once its records
// are in.
struct Filling {
  std::shared_ptr<Collection> coll;
  std::vector<SnapshotIndex> indexes;
};

Status BuildIndexes(const Filling& filling, const std::string& path) {
  for (const SnapshotIndex& index : filling.indexes) {
    const DocumentPtr keys = DecodeStoredForm(index.keys);
    if (Status built = filling.coll->CreateIndex(index.name, *keys, index.unique); !built.ok()) {
      return built.Wrap("snapshot " + path + ": index " + index.name);
    }
  }
  return Status::OK();
}

}  // namespace

Result<LoadedSnapshot> LoadSnapshot(const std::string& path, const Manifest& manifest) {
  Result<SnapshotReader> reader = SnapshotReader::Open(path, manifest);
  if (!reader.ok()) return reader.status();
  LoadedSnapshot out;
  out.lsn = reader->lsn();
  std::shared_ptr<Database> db;
  Filling filling;
  for (;;) {
    Result<SnapshotReader::Item> item = reader->Next();
    if (!item.ok()) return item.status();
    using Kind = SnapshotReader::Item::Kind;
    if (item->kind != Kind::kRecord && filling.coll != nullptr) {
      CORVANE_RETURN_IF_ERROR(BuildIndexes(filling, path));
      filling = Filling();
    }
    switch (item->kind) {
      case Kind::kDatabase: {
        db = std::make_shared<Database>(std::string(item->database));
        out.databases.emplace(db->Name(), db);
        break;
      }
      case Kind::kCollection: {
        const SnapshotCollection& info = *item->collection;
        CollectionOptions options;
        options.Capped = info.capped;
        options.MaxDocuments = info.max_documents;
        options.MaxSize = info.max_size;
        Result<std::shared_ptr<Collection>> coll = db->CreateCollection(info.name, options);
        if (!coll.ok()) return coll.status().Wrap("snapshot " + path);
        filling.coll = *coll;
        filling.indexes = info.indexes;
        ++out.collections;
        break;
      }
      case Kind::kRecord: {
        const SnapshotRecord& r = item->record;
        const DocumentPtr doc = DecodeStoredForm(r.data);
        Collection::PreparedData prepared{StoredDocument::FromBytes(r.data),
                                          static_cast<uint32_t>(doc->Size()),
                                          SummarizeDocument(*doc)};
        if (Status restored = filling.coll->RestoreRecord(r.id, std::move(prepared), r.created_at,
                                                          r.updated_at, r.version);
            !restored.ok()) {
          return restored.Wrap("snapshot " + path + ": record " + r.id.Hex());
        }
        ++out.documents;
        break;
      }
      case Kind::kEnd:
        return out;
    }
  }
}

CapturedState CaptureDatabases(const DatabaseRegistry& databases) {
  CapturedState state;
  for (const auto& [db_name, db] : databases) {
    state.databases.push_back(db_name);
    for (const std::string& coll_name : db->ListCollections()) {
      Result<std::shared_ptr<Collection>> coll = db->GetCollection(coll_name);
      if (!coll.ok()) continue;
      CapturedCollection captured;
      captured.info.database = db_name;
      captured.info.name = coll_name;
      const CollectionOptions& options = (*coll)->Options();
      captured.info.capped = options.Capped;
      captured.info.max_documents = options.MaxDocuments;
      captured.info.max_size = options.MaxSize;
      for (const Collection::IndexSpec& spec : (*coll)->IndexSpecs()) {
        std::string keys;
        AppendStoredForm(*spec.keys, &keys);
        captured.info.indexes.push_back(SnapshotIndex{spec.name, std::move(keys), spec.unique});
      }
      captured.records = (*coll)->CopyRecords();
      state.collections.push_back(std::move(captured));
    }
  }
  return state;
}

}  // namespace corvane
