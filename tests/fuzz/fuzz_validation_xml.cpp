// A validation-information document as the factory reads it, then the validator it makes
// checking segments of the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzInputFile.h"
#include "ValidatorFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!velmora_fuzz::FuzzInputFile::Write(data, size)) return 0;
  dle::ValidatorFactory factory;
  std::unique_ptr<dle::ValidatorBase> validator(
      factory.createFromPath(velmora_fuzz::FuzzInputFile::path()));
  if (validator == nullptr) return 0;
  validator->getExpectedFileSize();
  const uint32_t length =
      static_cast<uint32_t>(std::min<uint64_t>(size, validator->getSegmentSize()));
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(validator->getDigestCount(), 64));
  for (uint32_t i = 0; i <= count; ++i) validator->isSegmentValid(data, length, i);
  return 0;
}
