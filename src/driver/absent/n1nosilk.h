// The absent test-automation hooks: they answer 0 or do nothing.
#pragma once

namespace dak {

// Answer 0.
int silkmsg();
int umLockWait();

// Do nothing.
void silkpop();

}  // namespace dak
