#include "corvane/engine/document.h"

#include <openssl/sha.h>

#include "corvane/base/clock.h"
#include "corvane/encode/encoder.h"

namespace corvane {

void Document::Update(DocumentPtr new_data) {
  Data = std::move(new_data);
  ++Version;
  UpdatedAt = NowNanos();
}

Result<std::string> Document::ToBSON() const { return Encode(*Data); }

ObjectID DeriveRecordID(const Value& id_value) {
  // The type code followed by the value's binary element, with -0 written as
  // 0 so that Equal values hash alike. A value too deep to encode still
  // hashes its encoded prefix deterministically; its document is refused by
  // the encoder later anyway.
  Encoder encoder;
  encoder.set_zero_sign_normalized(true);
  (void)encoder.EncodeValue("", id_value);
  const std::string& element = encoder.buffer();  // starts with the type code
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(element.data()), element.size(), digest);
  std::array<uint8_t, ObjectID::kSize> bytes;
  std::copy(digest, digest + ObjectID::kSize, bytes.begin());
  return ObjectID(bytes);
}

std::shared_ptr<Document> NewDocument(DocumentPtr data) {
  auto record = std::make_shared<Document>();
  record->CreatedAt = NowNanos();
  record->UpdatedAt = NowNanos();
  record->Version = 1;
  const Value* id = data->Find("_id");
  if (id == nullptr) {
    record->ID = ObjectID::New();
    data->Put("_id", Value::ObjectId(record->ID));
  } else if (id->IsObjectID()) {
    record->ID = id->AsObjectID();
  } else {
    record->ID = DeriveRecordID(*id);
  }
  record->Data = std::move(data);
  return record;
}

}  // namespace corvane
