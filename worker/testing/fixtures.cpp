#include "testing/fixtures.h"
