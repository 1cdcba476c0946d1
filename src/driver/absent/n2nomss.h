// The absent MS SQL Server data server, its entry in the table of
// database-interface starts: answers 0.
#pragma once

namespace dak {

// Answer 0.
int msscbgn();

}  // namespace dak
