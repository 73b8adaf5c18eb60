#include "velmar/support/clock.h"

#include <gtest/gtest.h>
