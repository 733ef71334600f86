#include "CompatibilityCheck.h"

// Filled in with the version selection.
CompatibilityCheck::CompatibilityCheck() = default;
CompatibilityCheck::~CompatibilityCheck() = default;
