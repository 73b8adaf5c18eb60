#include "velmar/document/extraction_vision.h"

#include <gtest/gtest.h>
