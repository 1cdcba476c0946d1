// What the environment open's files share among themselves (dbenv.cpp,
// dbsetopen.cpp, dbenv_arealist.cpp); nothing outside engine/env calls it.
#pragma once

#include <cstdint>
#include <string>

namespace dak {

struct dsmContext;

// Whether an area list is installed for the database at `base` (its
// absolute path without ".db").
bool dbAreaListKnown(const std::string& base);
// Opens the database files from the installed area list: the area table
// (every extent opened and checked against the structure file), the buffer
// pool with the master block locked in it, and, unless the open is
// read-only or files-only, the extent headers and the master block's open
// dates stamped with a strictly growing open time. 0 or a code.
int dbOpenAreaList(dsmContext* ctx, uint32_t mode);

}  // namespace dak
