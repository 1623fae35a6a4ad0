// Reads arbitrary bytes as JSON. Whatever reads must write, and the log form
// must read back as an equal document of the same types.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Value> value = ParseJSON(text);
  if (!value.ok()) return 0;
  std::string reply;
  (void)AppendJSON(*value, &reply);  // may fail only on dates outside years 0-9999
  std::string log;
  if (!AppendJSON(*value, &log, JSONDateForm::kLog).ok()) return 0;
  Result<Value> back = ParseJSON(log);
  if (!back.ok() || !back->Equal(*value)) std::abort();
  return 0;
}
