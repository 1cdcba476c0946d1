// Storage objects of tables, indexes and large objects: the engine side of
// the object API (dsmobject.h). Giving a new object its object block (and
// an index its root), freeing an object's space, rewriting its
// `_StorageObject` row (limits, attributes, a move to another area), and
// the locks on objects by object kind.
//
// Area kinds: an area whose descriptor's version is below 2 is a Type I
// area, whose objects share the area object block (block 2); from 2 on a
// Type II area, where each object has an object block of its own (block
// type 12, listed in the area's object list) and owns whole clusters.
//
// Locks: object-block allocation runs under the TXE lock in share mode
// (mode 1, kind 6), space release in update mode (2); a row update holds
// the exclusive record lock of the object's `_StorageObject` row.
#pragma once

#include <cstdint>

#include "engine/index/syskeys.h"
#include "engine/record/om.h"

namespace dak {

struct dsmContext;

// Object kinds of the lock calls.
inline constexpr int32_t DSMOBJECT_TABLE = 1;
inline constexpr int32_t DSMOBJECT_INDEX = 2;
inline constexpr int32_t DSMOBJECT_RECORD = 4;
inline constexpr int32_t DSMOBJECT_SCHEMA = 7;
inline constexpr int32_t DSMOBJECT_AREA = 9;

// `dbObjectUpdateRec` flags: fields taken from the descriptor (0x01 to
// 0x100 as omUpdate's), the moves, and attribute bits set or cleared.
inline constexpr uint32_t DB_OBJUPD_ASSOCIATE = 0x01;
inline constexpr uint32_t DB_OBJUPD_ASSOCIATE_TYPE = 0x02;
inline constexpr uint32_t DB_OBJUPD_MOVE_TABLE = 0x04;
inline constexpr uint32_t DB_OBJUPD_MOVE_INDEX = 0x08;
inline constexpr uint32_t DB_OBJUPD_TOSS_LIMIT = 0x20;
inline constexpr uint32_t DB_OBJUPD_CREATE_LIMIT = 0x40;
inline constexpr uint32_t DB_OBJUPD_MODE = 0x80;
inline constexpr uint32_t DB_OBJUPD_ATTRIBUTES = 0x100;
inline constexpr uint32_t DB_OBJUPD_SET_ATTR = 0x200;
inline constexpr uint32_t DB_OBJUPD_CLEAR_ATTR = 0x400;

// Results.
inline constexpr int DB_OBJ_ROW_UNREADABLE = -20000;
inline constexpr int DB_OBJ_CREATE_FAILED = -20001;
inline constexpr int DB_OBJ_ENCRYPTION_AREA = -20030;
inline constexpr int DB_OBJ_BAD_LOCK = -20038;
inline constexpr int DB_OBJ_SCHEMA_REFUSED = -20040;
inline constexpr int DB_OBJ_INDEX_NOT_MOVABLE = -20042;
inline constexpr int DB_OBJ_TABLE_NOT_MOVABLE = -20053;
inline constexpr int DB_OBJ_BAD_MOVE_AREA = -20054;
// Not a failure: the object is deleted, only the flush of its buffers
// failed (message 17821). A caller must not retry the delete.
inline constexpr int DB_OBJ_DELETED_NOT_FLUSHED = 1;

// The `_StorageObject` table and the schema area its dummy descriptor is in.
inline constexpr int32_t DB_STORAGE_OBJECT_TABLE = SYSTBL_OBJECT;
inline constexpr int32_t DB_SCHEMA_AREA = 6;

// True when `area`'s descriptor says Type II (version 2 and above).
bool dbAreaIsTypeTwo(dsmContext* ctx, int32_t area);

// Makes the object block of a new object of `type` in `area` and, for an
// index, the index (cxCreateIndex) with `attributes` and *number (-1: a
// new number, returned in *number) and its root in *root (0 for others).
// `txe`: hold the TXE lock (share) for the whole call. 0, or -20001 when
// the index was not created, whatever code the root's creation answered
// in place of the number (a Type II object block made for it is given
// back first, and *objectBlock is 0).
int dbObjectCreate(dsmContext* ctx, int32_t area, int32_t* number, uint32_t type,
                   uint32_t attributes, int64_t* objectBlock, int64_t* root, int txe);

// Whether the index layer deletes the index `type` in `area` (a Type I
// area's, or the temporary database's): its blocks are killed by logged
// notes, and a rollback rebuilds them in other blocks and names the new
// root in the object's row, which must be there by then.
bool dbObjectIndexLayerDeletes(dsmContext* ctx, int32_t area, int32_t type);

// Whether the delete of object `number` of `type` in `area` would be
// refused before it changes anything: for an index the index layer
// deletes, its refusal (message 17820, CX_INDEX_DELETE_REFUSED); else 0.
// A caller that removes the object's row before its space asks this first.
int dbObjectDeleteRefused(dsmContext* ctx, int32_t area, int32_t number, int32_t type);

// Deletes storage object `number` of `type` (1 table, 2 index, 3 large
// object) in `area`: frees its blocks and its object block. 0, or
// DB_OBJ_DELETED_NOT_FLUSHED when the object of a database with encryption
// is deleted but its buffers could not be flushed; an index the index
// layer deletes gives its answer (CX_INDEX_DELETE_REFUSED with nothing
// done). `tableDesc` may be null.
int dbObjectDelete(dsmContext* ctx, int32_t area, int64_t objectBlock, int64_t root, int32_t number,
                   int32_t type, int withTable, void* tableDesc);

// The flush of a deleted object's buffers (bmObjectFlush); a test may put
// another in its place, null puts bmObjectFlush back.
using dbObjectFlushFn = int (*)(dsmContext* ctx, int32_t area, int32_t number, int32_t type);
void dbObjectSetFlush(dbObjectFlushFn flush);

// The creation of a new index's root (cxCreateIndex); a test may put
// another in its place, null puts cxCreateIndex back.
using dbObjectRootFn = int (*)(dsmContext* ctx, int32_t index, int32_t area, int64_t objDbkey,
                               int64_t* root, int takeTxe);
void dbObjectSetRootCreate(dbObjectRootFn create);

// Gives back the space of an object that dbObjectCreate made, when the
// create fails after it (no row names the object): the object block, its
// object-list entry and an index's root are free again whether the caller
// then commits or rolls back. 0, or -20001 when the root could not be read.
int dbObjectUncreate(dsmContext* ctx, int32_t area, int64_t objectBlock, int64_t root,
                     int32_t number, uint32_t type);

// Rewrites the `_StorageObject` row of (type, number) with the fields
// `flags` select from *desc (DB_OBJUPD_*); the moves carry `option` (a
// table move's index area) along. The stored attributes are left in
// desc->objectAttributes after 0x200 / 0x400. 0 or a code: -20000 for a
// row that cannot be read or does not decode as an object's, -1215 for
// one that decodes as another object's; neither is changed.
int dbObjectUpdateRec(dsmContext* ctx, int32_t number, uint32_t type, omdesc* desc,
                      uint32_t flags, int32_t option);

// Takes the lock of the object `number` of `kind` (DSMOBJECT_*): the table
// lock, the record lock (number, rowid), the administration lock of an
// index or area, or the schema lock; mode 4 share, 16 exclusive (the
// schema lock also as 9 / 10). `name` names the wait. 0 or the lock code.
int dbObjectLock(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid, uint32_t mode,
                 const char* name);
// The mode of the lock held on the object in *mode (0 none): 0, or -1 for
// the index and area kinds (not kept), unknown kinds and a null mode.
int dbObjectLockInfo(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                     uint32_t* mode);

// The row and table locks themselves (dbLockRowOrTable, dbUnlockRow) are
// the environment's services: engine/env/dbsvc.h.

}  // namespace dak
