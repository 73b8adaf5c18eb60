#include "velmar/support/text.h"

#include <gtest/gtest.h>
