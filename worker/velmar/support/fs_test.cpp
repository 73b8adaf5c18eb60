#include "velmar/support/fs.h"

#include <gtest/gtest.h>
