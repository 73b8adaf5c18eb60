#include "velmar/support/fs.h"
