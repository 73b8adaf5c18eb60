#include "velmar/support/value.h"

#include <gtest/gtest.h>
