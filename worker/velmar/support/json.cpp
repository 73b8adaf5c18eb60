#include "velmar/support/json.h"
