// Reply JSON straight from a stored form, without building its tree.
//
// Query replies render thousands of stored documents; decoding each into a
// tree only to write it out again costs an allocation per value. This walk
// reads the stored layout (stored_form.h) in place and writes through the
// JSON writer's primitives, so its text is the tree writer's, byte for byte.
// Like the decoder, it trusts its input: only AppendStoredForm writes stored
// forms.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/json/json_writer.h"

namespace corvane {

// Appends to `out` exactly the text that
// AppendJSON(*DecodeStoredForm(stored), out, form) appends, and fails where
// that fails (a NaN or infinite double, a date outside years 0-9999, nesting
// deeper than the writer goes), leaving a partial text then.
Status AppendJSONFromStored(std::string_view stored, JSONDateForm form, std::string* out);
// The same in the reply form.
Status AppendReplyJSONFromStored(std::string_view stored, std::string* out);

}  // namespace corvane
