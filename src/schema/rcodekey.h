// Re-keying of compiled-code files: stamps a compiled procedure with the
// authorization key of a database, so that it runs against that database.
#pragma once

namespace dak {

// Re-stamps the key of the compiled-code file `file` for the database
// `dbName` from `oldKey` to `newKey` (a leading "+" on a key: no key).
// 0 re-keyed; 1 a failure that must end the process; kRcodekeyUnavailable
// when this version cannot re-key compiled code at all, after a message;
// 2 (or another code) the file was refused, after a message.
inline constexpr int kRcodekeyUnavailable = 3;
int rcodekey(const char* oldKey, const char* newKey, const char* dbName,
             const char* file);

}  // namespace dak
