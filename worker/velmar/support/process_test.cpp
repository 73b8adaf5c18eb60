#include "velmar/support/process.h"

#include <gtest/gtest.h>
