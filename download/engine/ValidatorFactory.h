#pragma once

#include <string>

#include "ValidatorBase.h"

namespace quenta {
class Logger;
}

namespace dle {

// Makes the validator that an algorithm name or a validation-information document asks for.
// The validator belongs to the caller and carries the factory's logger.
class ValidatorFactory {
 public:
  explicit ValidatorFactory(quenta::Logger* logger = nullptr) : logger_(logger) {}
  ValidatorFactory(const ValidatorFactory&) = delete;
  ValidatorFactory& operator=(const ValidatorFactory&) = delete;

  // A validator initialised from the document at path, or null.
  virtual ValidatorBase* createFromPath(const std::string& path);
  // "TYPE1" (MD5) or "TYPE2" (SHA-256), exactly; anything else gives null.
  virtual ValidatorBase* createFromType(const std::string& algorithm);
  virtual ~ValidatorFactory();

 private:
  quenta::Logger* logger_;
};

}  // namespace dle
