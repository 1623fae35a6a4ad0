#include "corvane/engine/document.h"

#include <openssl/sha.h>

#include "corvane/base/clock.h"
#include "corvane/encode/encoder.h"

namespace corvane {

void Document::Update(DocumentPtr new_data) {
  data = std::move(new_data);
  ++version;
  updated_at = NowNanos();
}

Result<std::string> Document::ToBSON() const { return Encode(*data); }

ObjectID DeriveRecordID(const Value& id_value) {
  // The type code followed by the value's binary element, with -0 written as
  // 0 so that Equal values hash alike. A value too deep to encode still
  // hashes its encoded prefix deterministically; its document is refused by
  // the encoder later anyway.
  Encoder encoder;
  encoder.SetZeroSignNormalized(true);
  (void)encoder.EncodeValue("", id_value);
  const std::string& element = encoder.Buffer();  // starts with the type code
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(element.data()), element.size(), digest);
  std::array<uint8_t, ObjectID::kSize> bytes;
  std::copy(digest, digest + ObjectID::kSize, bytes.begin());
  return ObjectID(bytes);
}

std::shared_ptr<Document> NewDocument(DocumentPtr data) {
  auto record = std::make_shared<Document>();
  record->created_at = NowNanos();
  record->updated_at = NowNanos();
  record->version = 1;
  const Value* id = data->Find("_id");
  if (id == nullptr) {
    record->id = ObjectID::New();
    data->Put("_id", Value::ObjectId(record->id));
  } else if (id->IsObjectID()) {
    record->id = id->AsObjectID();
  } else {
    record->id = DeriveRecordID(*id);
  }
  record->data = std::move(data);
  return record;
}

}  // namespace corvane
