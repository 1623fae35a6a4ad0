// The binary document encoder.
//
// Encode writes a DocumentValue in the binary document form: little-endian
// integers, elements of every document in ascending byte order of their
// names, arrays named "0", "1", …. Documents over MaxDocumentSize fail with
// ErrDocumentTooLarge and nesting over MaxNestingDepth with
// ErrTooDeeplyNested; nothing is returned then. Encoders come from a
// process-wide pool; Encode is safe to call from any number of threads.
#pragma once

#include <string>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

Result<std::string> Encode(const DocumentValue& doc);

}  // namespace corvane
