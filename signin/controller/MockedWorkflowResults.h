#pragma once

#include <memory>

#include "signin/base/WorkflowResult.h"

namespace zorvo {
namespace tolvcontroller {

// Workflow results the controller uses in place of a page's own, made once before main runs and
// only read afterwards. Each has its id as instance id, version "1" and type "MOCKED_WORKFLOW".
extern const std::shared_ptr<const tolv::WorkflowResult> kMockedDeviceTokenAdded;
extern const std::shared_ptr<const tolv::WorkflowResult> kMockedDeviceTokenInvalidated;
extern const std::shared_ptr<const tolv::WorkflowResult> kMockedSignoutWithoutConfirmation;
extern const std::shared_ptr<const tolv::WorkflowResult> kMockedSignout;
extern const std::shared_ptr<const tolv::WorkflowResult> kMockedSignin;

}  // namespace tolvcontroller
}  // namespace zorvo
