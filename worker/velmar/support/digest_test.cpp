#include "velmar/support/digest.h"

#include <gtest/gtest.h>
