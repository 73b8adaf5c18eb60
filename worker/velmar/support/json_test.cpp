#include "velmar/support/json.h"

#include <gtest/gtest.h>
