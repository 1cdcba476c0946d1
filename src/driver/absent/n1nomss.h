// The absent MS SQL Server data server, client side: its starts answer 0.
#pragma once

namespace dak {

// Answer 0.
int mssbgn();
int mss_rtn_init();

}  // namespace dak
