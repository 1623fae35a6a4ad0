#include "corvane/base/status.h"

namespace corvane {

const Status ErrDocumentTooLarge =
    Status::WithCode(ErrorCode::kDocumentTooLarge, "document too large, max 16MB");
const Status ErrDuplicateKey = Status::WithCode(ErrorCode::kDuplicateKey, "duplicate key error");
const Status ErrCollectionNotFound =
    Status::WithCode(ErrorCode::kCollectionNotFound, "collection not found");
const Status ErrDocumentNotFound =
    Status::WithCode(ErrorCode::kDocumentNotFound, "document not found");
const Status ErrInvalidOperator = Status::WithCode(ErrorCode::kInvalidOperator, "invalid operator");
const Status ErrInvalidProjection = Status::WithCode(
    ErrorCode::kInvalidProjection, "invalid projection: cannot mix include and exclude");
const Status ErrTooDeeplyNested =
    Status::WithCode(ErrorCode::kTooDeeplyNested, "document exceeds maximum nesting depth");

}  // namespace corvane
