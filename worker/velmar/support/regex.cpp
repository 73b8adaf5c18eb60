#include "velmar/support/regex.h"
