#include "velmar/support/process.h"
