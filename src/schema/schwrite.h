// The direct metaschema writer: writes the rows a definition set describes
// into an open database through the storage-manager API, as the metaschema
// generators write them for a new database: the template row and storage
// object of each stored table, the database's own `_Db` row, a `_File` row
// per table, a `_Field` row per field, an `_Index` row per index with its
// `_Index-Field` rows and index storage object, and every index entry of
// those rows, character key components in the collation's sort form.
//
// Storage objects that exist already (structure create writes those of
// `_Sequence`, `_StorageObject`, `_Area`, `_AreaExtent` and their indexes
// 1025 to 1028) are kept. Their `_StorageObject` rows were keyed with
// database recid 0: once the own `_Db` row exists the master block takes
// its recid (`mb_dbrecid`) and those rows and their index 1026 entries
// follow it.
//
// REQUIRES: a full open of the database by the caller's context with a
// transaction begun; the caller commits or rolls back. Nothing here begins
// or ends one, so a failure leaves the rows made so far to the caller's
// rollback. The master block's recid is a physical change that a rollback
// does not undo: the writer puts it back itself when it fails, and a
// caller that rolls back a successful write must discard the database.
// A successful write ends by advancing the master block's schema stamp
// (after its last row, in the same transaction), so that every cache of the
// schema learns of the change; a rollback keeps the advance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "engine/api/dsmcontext.h"
#include "engine/index/keyformat.h"
#include "runtime/cpattrib.h"
#include "schema/schdef.h"

namespace dak {

// What the writer takes from the database's language.
struct schWriteLanguage {
  const char* codePage = "ISO8859-1";  // named in the own _Db row (_Db-xl-name)
  const char* collation = "basic";     // named in the own _Db row (_Db-coll-name)
  const collMaps* coll = nullptr;      // sort keys; null: the process collation
  const cpAttrib* attr = nullptr;
};

// Writes the core metaschema `set` (read with SCHDEF_CORE; the rows get
// their out fields: file, field and template recids and the index counts)
// into a database that has none. 0, or the first failing call's code after
// message 17472 (the step, the table and the code); 17857 when the master
// block's recid could not be put back after the failure (the database's
// storage objects are then not found, and it must be made again).
int schWriteCore(dsmContext* ctx, schDefSet* set, const schWriteLanguage& lang);

// Writes the tables of `tables` (read with SCHDEF_USER: positive numbers,
// user areas) into a database that holds the core metaschema `core` (the
// set its core write was given): the same rows and entries, made from the
// core tables' templates, the database recid from the master block. A
// table or index number already in use (by a storage object), or a
// large-object field, is refused before anything of the set is written.
// 0 or the first failing call's code after 17472; the caller's rollback
// removes what was written.
int schWriteTables(dsmContext* ctx, schDefSet* core, schDefSet* tables, const schWriteLanguage& lang);

// The template image of table row `table` of `set` as a write makes it
// (every position unknown, arrays of unknown elements, then each field's
// initial value), without a database: a caller checks rows made from it
// before it opens anything. 0, or -1 after 17472.
int schTemplateImage(const schDefSet& set, int table, std::vector<uint8_t>* image);

// Test builds only: while `fn` is set, each change of the master block's
// database recid asks `fn(arg)` first and fails, changing nothing, when it
// answers non-zero.
void schTestSetDbRecidSeam(int (*fn)(void*), void* arg);

// The entry of index row `index` of `set` for a row image of its table
// (`row`, `length` bytes): character components as sort keys, unknown
// values as such, descending components inverted. 0 or the key builder's
// code; -1 for a word index (its word key lists are not built here) or
// one whose component rows lie outside the set; -5
// for a text or raw value (a character one without its trailing blanks)
// or a sort key longer than a key text takes: a value is never keyed by
// a part of it. The fixture tool keys its user rows with it as well.
int schIndexKey(dsmContext* ctx, const schDefSet& set, int index, const uint8_t* row,
                uint32_t length, const schWriteLanguage& lang, dsmKey* key);

}  // namespace dak
