/*
 * Builds the validator for an algorithm name, given directly or read from an XML document.
 * createFromPath reads the name, lets createFromType build the object and set its logger, and then
 * initialises it with the same path.
 */
#include "ValidatorFactory.h"

#include "LogCallback.h"
#include "MD5Validator.h"
#include "SHA256Validator.h"
#include "XMLParser.h"

namespace dle {

namespace {
const char kTag[] = "ValidatorFactory";
}  // namespace

ValidatorFactory::~ValidatorFactory() = default;

ValidatorBase* ValidatorFactory::createFromPath(const std::string& path) {
  std::string algorithm;
  {
    // The inner block destroys the parser before the validator is initialised from the same path.
    XMLParser document;
    if (!document.initWithXMLPath(path) ||
        !document.stringValueForXQuery("//validationInfo/algorithm", algorithm)) {
      return nullptr;
    }
  }
  ValidatorBase* validator = createFromType(algorithm);
  if (validator == nullptr) return nullptr;
  if (!validator->initialize(path)) {
    quenta::LibLog(logger_, 40, kTag, "Validator could not be initialized");
    // The caller gets null, so nobody else could free the validator.
    delete validator;
    return nullptr;
  }
  return validator;
}

ValidatorBase* ValidatorFactory::createFromType(const std::string& algorithm) {
  quenta::LibLog(logger_, 30, kTag, "createFromType Validator type is %s", algorithm.c_str());
  ValidatorBase* validator = nullptr;
  if (algorithm == "TYPE2") {
    validator = new SHA256Validator();
  } else if (algorithm == "TYPE1") {
    validator = new MD5Validator();
  } else {
    quenta::LibLog(logger_, 40, kTag, "Validator type (%s) is not defined", algorithm.c_str());
    return nullptr;
  }
  validator->setLogger(logger_);
  return validator;
}

}  // namespace dle
