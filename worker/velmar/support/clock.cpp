#include "velmar/support/clock.h"
