#include "velmar/support/numbers.h"
