/*
 * Builds ready-made workflow results for events that did not come from a real workflow page. They
 * are created during static initialisation, so static objects in other files must not use them
 * while being constructed: the order between files is not fixed.
 */
#include "MockedWorkflowResults.h"

namespace zorvo {
namespace tolvcontroller {

namespace {

// The id also serves as the instance id, so results made here differ only in id and response.
std::shared_ptr<const tolv::WorkflowResult> Mocked(const char* id, const char* response) {
  return std::make_shared<const tolv::WorkflowResult>(id, id, "1", "MOCKED_WORKFLOW", response);
}

}  // namespace

// In this order, in this one file, so their construction order is fixed.
const std::shared_ptr<const tolv::WorkflowResult> kMockedDeviceTokenAdded =
    Mocked("device_token_added", "tolv_lib://workflow_result?error_code=device_token_added");
// The response ends with an empty invalidated_user value. The shared object is const, so naming a
// user takes a copy with a new response.
const std::shared_ptr<const tolv::WorkflowResult> kMockedDeviceTokenInvalidated = Mocked(
    "device_token_invalidated",
    "tolv_lib://workflow_result?error_code=device_token_invalidated&invalidated_user=");
const std::shared_ptr<const tolv::WorkflowResult> kMockedSignoutWithoutConfirmation =
    Mocked("signout_user_without_confirmation",
           "tolv_lib://workflow_result?trigger_code=workflow_module_signout_action");
const std::shared_ptr<const tolv::WorkflowResult> kMockedSignout =
    Mocked("signout_user", "tolv_lib://workflow_result?trigger_code=signout_menu_click");
const std::shared_ptr<const tolv::WorkflowResult> kMockedSignin =
    Mocked("signin_user", "tolv_lib://workflow_result?trigger_code=signin_menu_click");

}  // namespace tolvcontroller
}  // namespace zorvo
