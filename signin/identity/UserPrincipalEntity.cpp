/*
 * Turns the stored principal record into JSON text and back. Serialize writes the five fields and
 * keeps exceptions inside, while Parse lets them out for its caller to handle.
 */
#include "signin/identity/UserPrincipalEntity.h"

#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"

namespace zorvo {
namespace tolv {
namespace internal {

bool UserPrincipalStoredEntity::Serialize(std::string& text) const {
  try {
    Json::Value root(Json::objectValue);
    root["creatorId"] = creatorId;
    // The cast picks one Json::Value constructor on platforms where uint64_t and Json::UInt64 are
    // different types.
    root["creationTimestamp"] = Json::UInt64(creationTimestamp);
    root["modificationTimestamp"] = Json::UInt64(modificationTimestamp);
    root["deviceToken"] = deviceToken;
    root["identifierForKAVIXInteraction"] = identifierForKAVIXInteraction;
    Json::StreamWriterBuilder builder;
    text = Json::writeString(builder, root);
    return true;
  } catch (...) {
    text.clear();
    LibraryLog("UserPrincipalStoredEntity", kLogError, "", "Exception thrown in %s", "Serialize");
    return false;
  }
}

UserPrincipalStoredEntity UserPrincipalStoredEntity::Parse(const Json::Value& value) {
  UserPrincipalStoredEntity entity;
  // Reading a member of a non-object throws, which the caller counts as unreadable.
  entity.creatorId = value.get("creatorId", "").asString();
  // The default covers a missing member, and a null one also reads as 0. A negative number or a
  // quoted one such as "12" throws.
  entity.creationTimestamp = value.get("creationTimestamp", Json::UInt64(0)).asUInt64();
  entity.modificationTimestamp = value.get("modificationTimestamp", Json::UInt64(0)).asUInt64();
  entity.deviceToken = value.get("deviceToken", "").asString();
  entity.identifierForKAVIXInteraction = value.get("identifierForKAVIXInteraction", "").asString();
  return entity;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
