/*
 * Maps a workflow kind to its ordered list of state numbers, which the base class's sequence()
 * then hands out.
 */
#include "PDMWorkflowGenerator.h"

#include "PackageDownloadManager.h"

namespace zorvo {
namespace PackageDownloadManager {

PDMWorkflowGenerator::PDMWorkflowGenerator()
    : sequences_{{0, {0, 1, 2, 3, 6, 9, 10}},
                 {1, {6, 8, 10}},
                 {2, {1, 2, 3, 4, 6, 9, 10}},
                 {3, {1, 2, 3, 4, 5, 6, 7, 9, 10}}} {}

bool PDMWorkflowGenerator::generate(pdm::PackageDownloadManager* manager) {
  if (manager == nullptr) return false;
  // operator[] adds an empty entry for an unlisted kind.
  sequence_ = sequences_[manager->kind()];
  return true;
}

}  // namespace PackageDownloadManager
}  // namespace zorvo
