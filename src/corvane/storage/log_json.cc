/*
 * Converts documents to and from the JSON text in log records: writing always uses the record
 * form, and reading picks a parser from the record's data format byte.
 */
#include "corvane/storage/log_json.h"

#include "corvane/json/document_json.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/storage/wal_entry.h"

namespace corvane {

Result<std::string> DocValueToLogJSON(const DocumentValue& doc) {
  return ToJSON(doc, JSONDateForm::kRecord);
}

// Plain-JSON records go through the ordinary reader and record-JSON through the log parser; any
// other format byte is reported as corruption, not guessed at.
Result<DocumentPtr> LogJSONToDocValue(std::string_view text, uint8_t format) {
  switch (format) {
    case wal::kFormatPlainJSON:
      return JSONToDocValue(text);
    case wal::kFormatRecordJSON:
      return ParseLogJSONDocument(text);
    default:
      return Status::Corruption("unknown log data format " + std::to_string(format));
  }
}

}  // namespace corvane
