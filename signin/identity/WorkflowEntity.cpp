/*
 * Converts web workflows between JSON text and objects. Parse reads the text and hands the root to
 * FromJson, which builds the workflow, then reads a nested post-authentication workflow by calling
 * itself and lets it inherit from the parent. Serialize goes the other way through ToJson, which
 * also recurses. A wrong kind in a plain text member fails the whole workflow it belongs to, while
 * unreadable dimensions, initial authentication or nested workflow are just left out.
 */
#include "signin/identity/WorkflowEntity.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include "platform/JsonReader.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which bytes above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A member as text: "" when missing or null, numbers and booleans as their JSON text. Arrays
// and objects throw.
std::string Text(const Json::Value& root, const char* key) { return root[key].asString(); }

// A deep copy, since each workflow owns its dimensions through a unique_ptr and cannot share the
// parent's.
std::unique_ptr<WorkflowDimensions> CopyOf(const WorkflowDimensions* dimensions) {
  if (!dimensions) return nullptr;
  return std::unique_ptr<WorkflowDimensions>(new WorkflowDimensions(*dimensions));
}

std::unique_ptr<WorkflowDimensions> DimensionsMember(const Json::Value& root, const char* key) {
  // Indexing a const value does not insert anything: a missing key gives a null value, which the
  // object test below turns into no dimensions.
  const Json::Value& member = root[key];
  if (!member.isObject()) return nullptr;
  return WorkflowDimensions::FromJson(member);
}

bool WriteText(const Json::Value& value, std::string& out) {
  try {
    Json::StreamWriterBuilder builder;
    std::string text = Json::writeString(builder, value);
    // Swapped only once the text is complete, so out keeps its old content when the writer throws.
    out.swap(text);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

WorkflowAbortAction ParseAbortAction(const std::string& text) {
  const std::string lower = Lower(text);
  if (lower == "continue") return kAbortActionContinue;
  if (lower == "retry") return kAbortActionRetry;
  return kAbortActionAbort;
}

// Takes a plain integer, so a number outside the enum, such as 7, is written as "ABORT". The texts
// read back through ParseAbortAction: 2 gives "RETRY", which gives 2 again.
std::string AbortActionToText(int32_t action) {
  if (action == kAbortActionContinue) return "CONTINUE";
  if (action == kAbortActionRetry) return "RETRY";
  return "ABORT";
}

bool WorkflowDimensions::ToJson(Json::Value& out) const {
  try {
    Json::Value object(Json::objectValue);
    object["width"] = width_;
    object["height"] = height_;
    // The object is built apart and swapped in last, so the caller sees either both members or its
    // old value.
    out.swap(object);
    return true;
  } catch (...) {
    return false;
  }
}

// A missing member reads as 0, so an object with only width 800 gives 800 by 0. A value such as
// 3000000000 does not fit, throws and gives null.
std::unique_ptr<WorkflowDimensions> WorkflowDimensions::FromJson(const Json::Value& object) {
  try {
    const int32_t width = object["width"].asInt();
    const int32_t height = object["height"].asInt();
    return std::unique_ptr<WorkflowDimensions>(new WorkflowDimensions(width, height));
  } catch (...) {
    return nullptr;
  }
}

bool InitialAuthParams::ToJson(Json::Value& out) const {
  try {
    Json::Value object(Json::objectValue);
    object["clientId"] = clientId_;
    object["scope"] = scope_;
    object["responseType"] = responseType_.empty() ? std::string("token") : responseType_;
    out.swap(object);
    return true;
  } catch (...) {
    return false;
  }
}

bool InitialAuthParams::Serialize(std::string& out) const {
  Json::Value object;
  // WriteText runs only if the object was built, so out is untouched on either failure.
  return ToJson(object) && WriteText(object, out);
}

std::unique_ptr<InitialAuthParams> InitialAuthParams::FromJson(const Json::Value& object) {
  try {
    // Only a missing member defaults to "token" here. One that is present but empty stays empty in
    // the object and becomes "token" when ToJson writes it.
    const std::string responseType =
        object.isMember("responseType") ? object["responseType"].asString() : "token";
    return std::unique_ptr<InitialAuthParams>(new InitialAuthParams(
        object["clientId"].asString(), object["scope"].asString(), responseType));
  } catch (...) {
    return nullptr;
  }
}

// Several neighbouring parameters are strings, so the compiler does not notice a swapped pair.
// Note that instanceId comes before id here, while the members are declared the other way round.
WorkflowEntity::WorkflowEntity(const std::string& type, const std::string& version,
                               const std::string& instanceId, const std::string& id,
                               const std::string& entryUrl,
                               const std::string& unauthenticatedEntryUrl,
                               const std::string& interceptUrl, bool chainedWorkflow,
                               int32_t onAbort, std::unique_ptr<InitialAuthParams> initialAuth,
                               const std::string& initialContent,
                               std::unique_ptr<WorkflowDimensions> minDimensions,
                               std::unique_ptr<WorkflowDimensions> maxDimensions,
                               std::unique_ptr<WorkflowDimensions> initialDimensions,
                               std::shared_ptr<WorkflowEntity> postAuthWorkflow)
    : type_(type),
      version_(version),
      id_(id),
      instanceId_(instanceId),
      entryUrl_(entryUrl),
      unauthenticatedEntryUrl_(unauthenticatedEntryUrl),
      interceptUrl_(interceptUrl),
      chainedWorkflow_(chainedWorkflow),
      onAbort_(onAbort),
      initialAuth_(std::move(initialAuth)),
      initialContent_(initialContent),
      minDimensions_(std::move(minDimensions)),
      maxDimensions_(std::move(maxDimensions)),
      initialDimensions_(std::move(initialDimensions)),
      postAuthWorkflow_(std::move(postAuthWorkflow)) {}

// A null root is accepted and gives a workflow with empty texts and the abort action. Success is
// set first and withdrawn at the end, which both a rejected root and a caught exception reach.
std::unique_ptr<WorkflowEntity> WorkflowEntity::Parse(const std::string& text, bool& success) {
  success = true;
  try {
    Json::Value root;
    if (platform::ParseJson(text, &root) && (root.isObject() || root.isNull())) {
      return FromJson(root);
    }
  } catch (...) {
  }
  success = false;
  return nullptr;
}

std::unique_ptr<WorkflowEntity> WorkflowEntity::FromJson(const Json::Value& root) {
  // The member test comes first, so a missing flag means false; a text such as "true" is the wrong
  // kind and throws.
  const bool chained = root.isMember("chainedWorkflow") && root["chainedWorkflow"].asBool();
  const int32_t onAbort =
      root.isMember("onAbort") ? ParseAbortAction(Text(root, "onAbort")) : kAbortActionAbort;
  std::unique_ptr<InitialAuthParams> initialAuth;
  if (root["initialAuth"].isObject())
    initialAuth = InitialAuthParams::FromJson(root["initialAuth"]);
  const std::string initialContent =
      root.isMember("initialContent") ? Text(root, "initialContent") : std::string();

  // The parent is built in full before the nested workflow is read, because InheritFrom copies
  // from its finished members. The last argument is null until that succeeds.
  std::unique_ptr<WorkflowEntity> entity(new WorkflowEntity(
      Text(root, "type"), Text(root, "version"), Text(root, "instanceId"), Text(root, "id"),
      Text(root, "entryUrl"), Text(root, "unauthenticatedEntryUrl"), Text(root, "interceptUrl"),
      chained, onAbort, std::move(initialAuth), initialContent,
      DimensionsMember(root, "minDimensions"), DimensionsMember(root, "maxDimensions"),
      DimensionsMember(root, "initialDimensions"), nullptr));

  const Json::Value& nested = root["postAuthWorkflow"];
  if (nested.isObject()) {
    try {
      std::shared_ptr<WorkflowEntity> post(FromJson(nested).release());
      // The presence of onAbort is passed along because a missing one has already been read as
      // abort and looks the same as a written "ABORT".
      post->InheritFrom(*entity, nested.isMember("onAbort"));
      // Attached only after reading and inheriting succeeded, so an exception leaves the parent
      // without a nested workflow instead of a half-filled one.
      entity->postAuthWorkflow_ = post;
    } catch (const Json::Exception&) {
      // An unreadable nested workflow is left out, as the other nested objects are.
    }
  }
  return entity;
}

// Texts and dimensions follow different rules. A text is taken from the parent only when the
// nested one is empty, but dimensions the parent has replace the nested workflow's own: with 400
// by 300 in the parent and 200 by 100 nested, the result is 400 by 300. The entry URL, initial
// authentication, initial content and chained flag are not inherited.
void WorkflowEntity::InheritFrom(const WorkflowEntity& parent, bool hasOwnOnAbort) {
  if (interceptUrl_.empty()) interceptUrl_ = parent.interceptUrl_;
  if (type_.empty()) type_ = parent.type_;
  if (id_.empty()) id_ = parent.id_;
  if (instanceId_.empty()) instanceId_ = parent.instanceId_;
  if (version_.empty()) version_ = parent.version_;
  if (parent.minDimensions_) minDimensions_ = CopyOf(parent.minDimensions_.get());
  if (parent.maxDimensions_) maxDimensions_ = CopyOf(parent.maxDimensions_.get());
  if (parent.initialDimensions_) initialDimensions_ = CopyOf(parent.initialDimensions_.get());
  if (!hasOwnOnAbort) onAbort_ = parent.onAbort_;
}

void WorkflowEntity::ToJson(Json::Value& out) const {
  out["type"] = type_;
  out["id"] = id_;
  out["instanceId"] = instanceId_;
  out["version"] = version_;
  out["entryUrl"] = entryUrl_;
  out["interceptUrl"] = interceptUrl_;
  out["chainedWorkflow"] = chainedWorkflow_;
  out["onAbort"] = AbortActionToText(onAbort_);
  // An object, so that a written workflow reads back with its parameters.
  Json::Value auth;
  if (initialAuth_ && initialAuth_->ToJson(auth)) out["initialAuth"] = auth;
  // One variable serves all three, because each successful ToJson swaps in a whole new object, and
  // after a failed one the value is not used.
  Json::Value dimensions;
  if (minDimensions_ && minDimensions_->ToJson(dimensions)) out["minDimensions"] = dimensions;
  if (maxDimensions_ && maxDimensions_->ToJson(dimensions)) out["maxDimensions"] = dimensions;
  if (initialDimensions_ && initialDimensions_->ToJson(dimensions)) {
    out["initialDimensions"] = dimensions;
  } else {
    // Missing initial dimensions and empty initial content are written as explicit nulls, while
    // the minimum and maximum are left out. FromJson reads a null as no dimensions and as empty
    // content.
    out["initialDimensions"] = Json::Value(Json::nullValue);
  }
  out["initialContent"] =
      initialContent_.empty() ? Json::Value(Json::nullValue) : Json::Value(initialContent_);
  if (postAuthWorkflow_) {
    Json::Value nested(Json::objectValue);
    // Each nested level is written into its own object. What it inherited is written as its own,
    // so a later read no longer sees those members as open.
    postAuthWorkflow_->ToJson(nested);
    out["postAuthWorkflow"] = nested;
  }
}

bool WorkflowEntity::Serialize(std::string& out) const {
  try {
    Json::Value root(Json::objectValue);
    // ToJson lets exceptions out, so they are caught here and become false, with out unchanged.
    ToJson(root);
    return WriteText(root, out);
  } catch (...) {
    return false;
  }
}

// The response type is not tested, because an empty one is written as "token". Client id and scope
// have no such default, so both must be present along with an entry URL.
bool WorkflowEntity::RequiresInitialAuth() const {
  return !entryUrl_.empty() && initialAuth_ && !initialAuth_->GetClientId().empty() &&
         !initialAuth_->GetScope().empty();
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
