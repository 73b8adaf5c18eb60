#include "velmar/performance.h"

#include <gtest/gtest.h>
