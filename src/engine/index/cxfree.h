// What the exit path releases of the index layer: the index-cursor table
// and the table of query slots.
#pragma once

namespace dak {

struct dsmContext;

// Frees the whole index-cursor table.
void cxFreeCursors(dsmContext* ctx);
// Frees the table of query slots.
void qrFreeQueries();

}  // namespace dak
