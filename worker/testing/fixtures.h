// Test fixtures made at test time.
#pragma once
