/*
 * Defines the shared errors, each a Status built once at static initialisation with its own code
 * and fixed message.
 */
#include "corvane/base/status.h"

namespace corvane {

const Status kErrDocumentTooLarge =
    Status::WithCode(ErrorCode::kDocumentTooLarge, "document too large, max 16MB");
// Is compares codes only, so any error carrying kDuplicateKey matches this one, including a
// wrapped copy or one from WithCode with another message.
const Status kErrDuplicateKey = Status::WithCode(ErrorCode::kDuplicateKey, "duplicate key error");
const Status kErrCollectionNotFound =
    Status::WithCode(ErrorCode::kCollectionNotFound, "collection not found");
const Status kErrDocumentNotFound =
    Status::WithCode(ErrorCode::kDocumentNotFound, "document not found");
const Status kErrInvalidOperator =
    Status::WithCode(ErrorCode::kInvalidOperator, "invalid operator");
const Status kErrInvalidProjection = Status::WithCode(
    ErrorCode::kInvalidProjection, "invalid projection: cannot mix include and exclude");
const Status kErrTooDeeplyNested =
    Status::WithCode(ErrorCode::kTooDeeplyNested, "document exceeds maximum nesting depth");

}  // namespace corvane
