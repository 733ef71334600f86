#include "FeaturesData.h"
