#include "internal/vm/config/doradize/config.h"
