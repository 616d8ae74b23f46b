// The one definition of the explicit instantiations nlohmann.h declares.
#include "internal/foundation/json/nlohmann.h"

TOLV_NLOHMANN_EXPLICIT(template)
