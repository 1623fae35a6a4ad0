// UpdateOperator: a compiled update document such as {"$set": {"age": 31}}.
//
// UpdateCompiler visits the keys of the update document in ascending byte
// order. Each of the fourteen operator names ("$addToSet", "$currentDate",
// "$inc", "$max", "$min", "$mul", "$pop", "$pull", "$pullAll", "$push",
// "$rename", "$set", "$setOnInsert", "$unset") takes a document of paths;
// every other key that does not begin with "$" sets that one field, and any
// other "$" key is refused (a misspelt operator is not a field). The operators
// therefore run in that byte order, and plain fields after them. Each
// operator visits its paths in byte order. There is no whole-document
// replacement, and "$setOnInsert" is accepted and does nothing (updates
// never insert). Fields of a kind an operator cannot handle are left alone;
// Apply never fails on document content.
//
// Ownership: Apply changes `doc` in place, so the caller passes a document
// it owns alone, nested documents and arrays included (a Clone of stored
// data); values stored into it are fresh deep copies of the operands, so
// the compiled operator can be applied to any number of documents. A
// compiled operator is read-only and may be shared between threads. It
// shares operand documents with the update document, which must not be
// changed afterwards.
#pragma once

#include <memory>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

class UpdateOperator {
 public:
  virtual ~UpdateOperator() = default;
  virtual Status Apply(DocumentValue& doc) const = 0;
};

// Errors: "empty update" for a document without keys; "update operator %s
// requires a document" when an operator's argument is not a document; and
// "update operator $rename requires a string target for %s" when a new
// path is not a string; "unknown update operator: %s" for a "$" key that
// names no operator.
Result<std::unique_ptr<UpdateOperator>> UpdateCompiler(const DocumentValue& update);

}  // namespace corvane
