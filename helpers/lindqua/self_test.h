// The box-validation self-test of --box-validation-self-test.
#pragma once

namespace lindqua {

// True when every check of the box-text, source-box, payload and undo rules
// holds.
bool boxValidationSelfTestPasses();

}  // namespace lindqua
