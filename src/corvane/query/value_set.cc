/*
 * Reduces a value to its equality key by writing its type byte and then its contents, recursing
 * into arrays and documents with a depth count; variable-length parts carry a length prefix.
 * ValueSet keys every listed value once into a hash set, keeps values too deep for a key to
 * compare with Equal, and only flags those holding NaN; Contains and AllContainedIn key the probe
 * values the same way and look them up.
 */
#include "corvane/query/value_set.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

void AppendFixed(const void* data, size_t n, std::string* out) {
  out->append(static_cast<const char*>(data), n);
}

// Lengths take eight bytes in host order, so "ab" then "c" and "a" then "bc" give different keys.
void AppendLength(uint64_t n, std::string* out) { AppendFixed(&n, sizeof n, out); }

void AppendBytes(const std::string& bytes, std::string* out) {
  AppendLength(bytes.size(), out);
  out->append(bytes);
}

EqualityKeyStatus AppendKeyAt(const Value& v, int depth, std::string* out) {
  if (depth > kMaxKeyDepth) return EqualityKeyStatus::kTooDeep;
  // The type byte keeps kinds apart: Int64 5 and DateTime 5 write the same eight bytes and differ
  // only here.
  out->push_back(static_cast<char>(v.Type()));
  switch (v.Type()) {
    case kTypeDouble: {
      double d = v.AsDouble();
      // A NaN anywhere makes the whole value equal nothing; callers drop the partial key.
      if (std::isnan(d)) return EqualityKeyStatus::kNeverEqual;
      // -0.0 == 0 holds and the assignment stores +0, so both zeros write the same bytes.
      if (d == 0) d = 0;  // -0 equals 0
      AppendFixed(&d, sizeof d, out);
      break;
    }
    case kTypeInt32: {
      const int32_t i = v.AsInt32();
      AppendFixed(&i, sizeof i, out);
      break;
    }
    case kTypeInt64: {
      const int64_t i = v.AsInt64();
      AppendFixed(&i, sizeof i, out);
      break;
    }
    case kTypeString:
      AppendBytes(v.AsString(), out);
      break;
    case kTypeBoolean:
      out->push_back(v.AsBoolean() ? 1 : 0);
      break;
    case kTypeDateTime: {
      const int64_t ms = v.AsDateTime();
      AppendFixed(&ms, sizeof ms, out);
      break;
    }
    case kTypeNull:
      break;
    case kTypeObjectID:
      AppendFixed(v.AsObjectID().Bytes().data(), ObjectID::kSize, out);
      break;
    case kTypeBinary:
      // The subtype comes first, so equal bytes under different subtypes give different keys.
      out->push_back(static_cast<char>(v.AsBinary().subtype));
      AppendBytes(v.AsBinary().data, out);
      break;
    case kTypeRegex:
      AppendBytes(v.AsRegex().pattern, out);
      AppendBytes(v.AsRegex().options, out);
      break;
    case kTypeTimestamp:
      AppendFixed(&v.AsTimestamp().t, sizeof(uint32_t), out);
      AppendFixed(&v.AsTimestamp().i, sizeof(uint32_t), out);
      break;
    case kTypeArray: {
      const std::vector<Value>& elements = v.AsArray()->Elements();
      AppendLength(elements.size(), out);
      for (const Value& e : elements) {
        const EqualityKeyStatus s = AppendKeyAt(e, depth + 1, out);
        if (s != EqualityKeyStatus::kOk) return s;
      }
      break;
    }
    case kTypeDocument: {
      const std::vector<DocumentValue::Field>& fields = v.AsDocument()->Fields();
      AppendLength(fields.size(), out);
      for (const auto& [name, value] : fields) {  // already in name order
        AppendBytes(name, out);
        const EqualityKeyStatus s = AppendKeyAt(value, depth + 1, out);
        if (s != EqualityKeyStatus::kOk) return s;
      }
      break;
    }
    default:
      break;
  }
  return EqualityKeyStatus::kOk;
}

}  // namespace

EqualityKeyStatus AppendEqualityKey(const Value& v, std::string* out) {
  return AppendKeyAt(v, 0, out);
}

ValueSet::ValueSet(const std::vector<Value>& values) {
  keys_.reserve(values.size());
  for (const Value& v : values) {
    std::string key;
    switch (AppendEqualityKey(v, &key)) {
      case EqualityKeyStatus::kOk:
        keys_.insert(std::move(key));
        break;
      case EqualityKeyStatus::kNeverEqual:
        // Not stored: such a value can match no element, but AllContainedIn must still fail.
        has_unmatchable_ = true;
        break;
      case EqualityKeyStatus::kTooDeep:
        deep_values_.push_back(v);
        break;
    }
  }
}

bool ValueSet::Contains(const Value& v) const {
  std::string key;
  switch (AppendEqualityKey(v, &key)) {
    case EqualityKeyStatus::kOk:
      return keys_.count(key) != 0;
    case EqualityKeyStatus::kNeverEqual:
      return false;
    case EqualityKeyStatus::kTooDeep:
      break;
  }
  // Only a value too deep for a key can equal one.
  for (const Value& deep : deep_values_) {
    if (v.Equal(deep)) return true;
  }
  return false;
}

bool ValueSet::AllContainedIn(const std::vector<Value>& elements) const {
  // A set value holding NaN equals no element, so the answer is false even for an empty list.
  if (has_unmatchable_) return false;
  if (keys_.empty() && deep_values_.empty()) return true;
  // Keying the elements once keeps the check linear: 1000 elements against 1000 set values cost
  // 2000 keys, not a million Equal calls.
  std::unordered_set<std::string> present;
  present.reserve(elements.size());
  std::vector<const Value*> deep_elements;
  for (const Value& e : elements) {
    std::string key;
    const EqualityKeyStatus s = AppendEqualityKey(e, &key);
    // Elements holding NaN are left out, since they equal nothing.
    if (s == EqualityKeyStatus::kOk) present.insert(std::move(key));
    if (s == EqualityKeyStatus::kTooDeep) deep_elements.push_back(&e);
  }
  for (const std::string& key : keys_) {
    if (present.count(key) == 0) return false;
  }
  // Only deep set values are compared pairwise, and only against elements that were too deep
  // themselves.
  for (const Value& deep : deep_values_) {
    bool found = false;
    for (const Value* e : deep_elements) {
      if (e->Equal(deep)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace corvane
