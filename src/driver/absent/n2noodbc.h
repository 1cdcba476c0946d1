// The absent ODBC data server, its entry in the table of
// database-interface starts: answers 0.
#pragma once

namespace dak {

// Answer 0.
int odbcbgn();

}  // namespace dak
