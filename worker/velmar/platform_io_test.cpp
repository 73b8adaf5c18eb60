#include "velmar/platform_io.h"

#include <gtest/gtest.h>
