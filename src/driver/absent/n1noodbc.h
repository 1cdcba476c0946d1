// The absent ODBC data server, client side: its starts answer 0.
#pragma once

namespace dak {

// Answer 0.
int odbbgn();
int odb_rtn_init();

}  // namespace dak
