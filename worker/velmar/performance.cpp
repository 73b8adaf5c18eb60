#include "velmar/performance.h"
