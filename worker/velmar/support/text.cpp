#include "velmar/support/text.h"
