#include "internal/vm/drivers/driver/driver.h"
