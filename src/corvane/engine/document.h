// Document: one record of a collection as a whole, its data a document
// tree.
//
// A collection keeps its records in a compact stored form and hands out
// Documents decoded for the reader, which own their trees. `Data` is held by
// shared reference and not changed in place once the record is handed to a
// collection: Update installs a new document as a whole. Records have no
// lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"
#include "corvane/types/object_id.h"

namespace corvane {

struct Document {
  ObjectID id;
  DocumentPtr data;
  int64_t created_at = 0;  // nanoseconds since the Unix epoch (UTC)
  int64_t updated_at = 0;
  int64_t version = 1;

  void Update(DocumentPtr new_data);
  // The binary encoding of Data.
  Result<std::string> ToBSON() const;
};

// Makes a record for `data` (not copied). Without an "_id" a fresh ObjectID
// is set into `data`; an ObjectID "_id" gives the record its ID; any other
// "_id" is kept and the ID is derived from it deterministically (equal
// values give equal IDs).
std::shared_ptr<Document> NewDocument(DocumentPtr data);

// The record ID for a non-identifier "_id" value.
ObjectID DeriveRecordID(const Value& id_value);

}  // namespace corvane
