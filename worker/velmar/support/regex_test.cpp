#include "velmar/support/regex.h"

#include <gtest/gtest.h>
