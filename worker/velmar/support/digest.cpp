#include "velmar/support/digest.h"
