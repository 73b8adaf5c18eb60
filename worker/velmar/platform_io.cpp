#include "velmar/platform_io.h"
