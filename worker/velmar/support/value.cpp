#include "velmar/support/value.h"
