#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

enum WorkflowAbortAction : int32_t {
  kAbortActionAbort = 0,
  kAbortActionContinue = 1,
  kAbortActionRetry = 2
};

// "CONTINUE" and "RETRY" in any case; anything else is abort.
WorkflowAbortAction ParseAbortAction(const std::string& text);
std::string AbortActionToText(int32_t action);

class WorkflowDimensions {
 public:
  WorkflowDimensions(int32_t width, int32_t height) : width_(width), height_(height) {}
  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }
  // False (out untouched) when writing fails.
  bool ToJson(Json::Value& out) const;
  // Null for a member the library cannot read as a 32-bit integer.
  static std::unique_ptr<WorkflowDimensions> FromJson(const Json::Value& object);

 private:
  int32_t width_;
  int32_t height_;
};

class InitialAuthParams {
 public:
  InitialAuthParams(const std::string& clientId, const std::string& scope,
                    const std::string& responseType)
      : clientId_(clientId), scope_(scope), responseType_(responseType) {}
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetResponseType() const { return responseType_; }
  // The parameters as an object; an empty response type is written as "token".
  bool ToJson(Json::Value& out) const;
  // The same object as JSON text.
  bool Serialize(std::string& out) const;
  static std::unique_ptr<InitialAuthParams> FromJson(const Json::Value& object);

 private:
  std::string clientId_;
  std::string scope_;
  std::string responseType_;
};

// A web workflow: the page the installer shows to finish a sign-in step.
class WorkflowEntity {
 public:
  WorkflowEntity(const std::string& type, const std::string& version, const std::string& instanceId,
                 const std::string& id, const std::string& entryUrl,
                 const std::string& unauthenticatedEntryUrl, const std::string& interceptUrl,
                 bool chainedWorkflow, int32_t onAbort,
                 std::unique_ptr<InitialAuthParams> initialAuth, const std::string& initialContent,
                 std::unique_ptr<WorkflowDimensions> minDimensions,
                 std::unique_ptr<WorkflowDimensions> maxDimensions,
                 std::unique_ptr<WorkflowDimensions> initialDimensions,
                 std::shared_ptr<WorkflowEntity> postAuthWorkflow);

  // None, with success false, for text that is not a readable workflow.
  static std::unique_ptr<WorkflowEntity> Parse(const std::string& text, bool& success);
  // Reads one workflow object; throws Json::Exception where a member has the wrong kind.
  static std::unique_ptr<WorkflowEntity> FromJson(const Json::Value& root);

  bool Serialize(std::string& out) const;
  void ToJson(Json::Value& out) const;

  const std::string& GetType() const { return type_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetId() const { return id_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetEntryUrl() const { return entryUrl_; }
  const std::string& GetUnauthenticatedEntryUrl() const { return unauthenticatedEntryUrl_; }
  const std::string& GetInterceptUrl() const { return interceptUrl_; }
  const std::string& GetInitialContent() const { return initialContent_; }
  bool GetChainedWorkflow() const { return chainedWorkflow_; }
  int32_t GetOnAbort() const { return onAbort_; }
  const InitialAuthParams* GetInitialAuth() const { return initialAuth_.get(); }
  const WorkflowDimensions* GetMinDimensions() const { return minDimensions_.get(); }
  const WorkflowDimensions* GetMaxDimensions() const { return maxDimensions_.get(); }
  const WorkflowDimensions* GetInitialDimensions() const { return initialDimensions_.get(); }
  std::shared_ptr<WorkflowEntity> GetPostAuthWorkflow() const { return postAuthWorkflow_; }

  void SetEntryUrl(const std::string& url) { entryUrl_ = url; }
  void SetInitialAuth(std::unique_ptr<InitialAuthParams> params) {
    initialAuth_ = std::move(params);
  }
  bool RequiresInitialAuth() const;

 private:
  // Fills what a nested workflow leaves open from its parent.
  void InheritFrom(const WorkflowEntity& parent, bool hasOwnOnAbort);

  std::string type_;
  std::string version_;
  std::string id_;
  std::string instanceId_;
  std::string entryUrl_;
  std::string unauthenticatedEntryUrl_;
  std::string interceptUrl_;
  bool chainedWorkflow_;
  int32_t onAbort_;
  std::unique_ptr<InitialAuthParams> initialAuth_;
  std::string initialContent_;
  std::unique_ptr<WorkflowDimensions> minDimensions_;
  std::unique_ptr<WorkflowDimensions> maxDimensions_;
  std::unique_ptr<WorkflowDimensions> initialDimensions_;
  std::shared_ptr<WorkflowEntity> postAuthWorkflow_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
