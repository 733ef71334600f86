#include "OtherInstallerHandler.h"
