#pragma once

// The installer's one object over the sign-in controller: it builds the library configuration,
// starts the controller and turns its asynchronous requests into blocking calls with bounded
// waits, through the wait table. A failure is returned as false with a short reason and sent
// as an ingest error event. Neither the log nor an event ever carries a token, a workflow
// document or a whole address: only a workflow's id and type and an address's scheme and host.
//
// A notification is taken only for the request a call waits on: a data notification of another
// request (a local sign-out, a failed sign-in run) never ends a wait it does not belong to.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "TOLVApiManager.h"
#include "signin/base/TolvAppLibConfig.h"

namespace zorvo {
namespace tolvcontroller {
class TolvController;
}  // namespace tolvcontroller
}  // namespace zorvo

class TOLVWrapper {
 public:
  // Bounds of the blocking calls, in milliseconds; tests shorten them.
  struct Waits {
    int32_t initializeProfile = 60000;
    int32_t taviUrl = 60000;
    int32_t storeDeviceToken = 200000;
    int32_t profile = 200000;
  };
  static constexpr char kSignInWorkflowId[] = "tavi_auth_workflow";
  static constexpr char kSignInWorkflowType[] = "EMBEDDED_BROWSER_AUTH_WORKFLOW";

  TOLVWrapper();
  // Stops the controller (its requests and threads) before the wait table goes.
  ~TOLVWrapper();
  TOLVWrapper(const TOLVWrapper&) = delete;
  TOLVWrapper& operator=(const TOLVWrapper&) = delete;

  // What the library configuration takes of the run; set before initializeTolvWrapper.
  bool stageEnvironment = false;
  std::string locale;
  // The library's run mode; tests that start several controllers in one process use 1.
  uint32_t runMode = 0;
  Waits waits;

  bool initTolvAppLibConfig(const std::string& clientId, const std::string& clientSecret,
                            const std::string& scope);
  // Registers the start-up wait first, so the initial-state report can never be missed.
  bool initializeTolvWrapper(const std::string& clientId, const std::string& clientSecret,
                             const std::string& scope);
  // False when the start-up report did not come (time-out or failed wait).
  bool waitForTOLVReadyCB();
  int32_t getNetworkState();
  bool getTAVIURL(std::string& url, std::string& reason);
  static bool parseWorkflowResultForTAVI(const std::string& document, std::string& url,
                                         std::string& reason);
  bool storeDeviceToken(const std::string& deviceToken, std::string& reason);
  bool getKAVIXProfile(std::string& profile, std::string& reason);
  bool getKAVIXDeviceID(std::string& deviceId);
  bool getProxyCredentials(std::string& user, std::string& password);
  bool setProxyCredentials(const std::string& user, const std::string& password, bool saveOnDisk);
  bool getUserGuid(std::string& guid);
  bool isDeviceTokenPresent();
  std::string getWorkflowresultFromMap(int32_t key);
  bool addWorkflowresultToMap(int32_t key, const std::string& document);
  // The device token's place in the sign-in workflow's result: percent-encoded, after "?" or,
  // when the intercept address has a query already, "&".
  static std::string deviceTokenAddress(const std::string& interceptUrl,
                                        const std::string& deviceToken);
  static void sendTOLVErrorEvent(const std::string& api, int32_t code,
                                 const std::string& description, const std::string& value);

  void _ProfileReadyCallback(unsigned long requestId);
  void _WorkflowReadyCallback(unsigned long requestId);
  void GetKavixAccessToken_profileNotifier(unsigned long requestId);

  zorvo::tolvcontroller::TolvController* getController() { return controller.get(); }

  // Ends the blocking call in progress at once, as failed, and every later one until
  // resumeWaits: a close of the window is answered now. A call that was cut runs again whole
  // when it is called again: the start-up wait asks for the state anew, a store whose sign-in
  // request went on waits for it again.
  void cancelWaits();
  void resumeWaits();

 private:
  // The request a blocking call waits on. Its id is known only once the controller returned
  // it; a notification that comes earlier is kept and claimed then.
  struct Awaited {
    bool awaiting = false;
    unsigned long id = 0;
    std::vector<unsigned long> early;
  };
  void expect(Awaited& awaited);
  // True when the notification is for the awaited request (now, or once its id is known).
  bool claim(Awaited& awaited, unsigned long id);
  // Sets the awaited id; true when its notification came already.
  bool assign(Awaited& awaited, unsigned long id);
  void release(Awaited& awaited);
  // Ends the sign-in page wait with the sign-in request's status.
  void releaseTaviWithStatus(unsigned long id);
  void releaseStoreWithStatus(unsigned long id);
  // The wait of storeDeviceToken once the sign-in request went on.
  bool awaitSignInAfterStore(const std::string& deviceToken, std::string& reason);

  std::unique_ptr<zorvo::tolv::TolvAppLibConfig> tolvAppLibConfig;
  std::unique_ptr<TOLVApiManager> apiManager;
  std::unique_ptr<zorvo::tolvcontroller::TolvController> controller;
  // What the notifiers use: set once the controller exists, cleared before it goes, so a
  // notification during the controller's shutdown never reads the owning pointer.
  std::atomic<zorvo::tolvcontroller::TolvController*> liveController{nullptr};
  std::map<int32_t, std::string> workflowResults;
  std::mutex workflowResultsLock;
  std::atomic<int32_t> networkState{0};

  std::mutex awaitedLock;
  Awaited taviRequest;
  Awaited storeRequest;
  Awaited profileRequest;
  // The sign-in request that posted the workflow under key 0.
  std::atomic<unsigned long> workflowRequestId{0};
  // A close cut the start-up wait: the next wait asks for the state again.
  std::atomic<bool> startUpCut{false};
  // The device token whose store a close cut after its sign-in request went on (workflow
  // thread only).
  std::string cutStoreToken;
};
