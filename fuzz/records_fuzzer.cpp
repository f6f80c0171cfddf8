// Record decoding. The first input byte picks one of the thirteen record types, the rest is
// the JSON text. A text that decodes must survive a round trip: its encoding decodes again,
// encodes to the same bytes, and the two records are deep-equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzzsupport.h"
#include "fuzz/recordkinds.h"
#include "types/json.h"

namespace {

template <class T>
void checkRoundTrip(std::string_view json) {
  T first;
  if (!types::Decode(json, first)) return;
  const std::string encoded = types::Encode(first);

  T second;
  if (types::Status s = types::Decode(encoded, second); !s) {
    fuzz::Fail("the encoding of a decoded record does not decode", s.error().text + "\n  " + encoded);
  }
  const std::string again = types::Encode(second);
  if (again != encoded) fuzz::Fail("the round trip changed the encoding", encoded + "\n  " + again);
  if (!types::DeepEqual(first, second)) fuzz::Fail("the round trip changed the record", encoded);

  if constexpr (std::is_same_v<T, types::AppInstanceStatus>) {
    // A deep copy is equal and shares no list entry with the original.
    types::AppInstanceStatus copy = types::DeepCopy(first);
    if (!types::DeepEqual(copy, first)) fuzz::Fail("DeepCopy changed the record", encoded);
    if (first.StorageStatusList && !first.StorageStatusList->empty() &&
        copy.StorageStatusList->front() == first.StorageStatusList->front()) {
      fuzz::Fail("DeepCopy shares a StorageStatus entry", encoded);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::WithTypeAt<fuzz::AllRecordTypes>(data[0], [&]<class T>() { checkRoundTrip<T>(json); });
  return 0;
}
