#include "velmar/support/numbers.h"

#include <gtest/gtest.h>
