// The storage-manager API's storage-object calls: create, delete, update,
// describe, lock and unlock tables, indexes and large-object stores, make
// their `_StorageObject` rows, and ask what the area of an object
// supports. Every call but dsmObjectRecordCreate and dsmObjectTruncate
// runs inside the entry bracket (dsmbracket.h); the engine-side work is
// dbobject.h's.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"

namespace dak {

// Object types of create, delete, update and info.
inline constexpr uint32_t DSMOBJECT_MIXTABLE = 1;
inline constexpr uint32_t DSMOBJECT_MIXINDEX = 2;
inline constexpr uint32_t DSMOBJECT_BLOB = 3;

// Results.
inline constexpr dsmStatus_t DSM_S_OBJ_CREATE_FAILED = -20001;
inline constexpr dsmStatus_t DSM_S_OBJ_DELETE_FAILED = -20002;
inline constexpr dsmStatus_t DSM_S_OBJ_BAD_KIND = -20003;
inline constexpr dsmStatus_t DSM_S_AREA_NO_TABLE = -20005;
inline constexpr dsmStatus_t DSM_S_AREA_NUMBER_TOO_LARGE = -20008;
inline constexpr dsmStatus_t DSM_S_AREA_UNUSABLE = -20030;
inline constexpr dsmStatus_t DSM_S_OBJ_BAD_LOCK_MODE = -20038;
inline constexpr dsmStatus_t DSM_S_OBJ_READONLY = -20083;
// dsmObjectUpdate asked to set limits it has no values for (flags 0x20, 0x40).
inline constexpr dsmStatus_t DSM_S_OBJ_NO_LIMIT_VALUES = DSM_S_FAILURE;
// dsmObjectUpdate asked to set a mode it has no value for (flag 0x80 but
// for an index whose attributes the call replaces).
inline constexpr dsmStatus_t DSM_S_OBJ_NO_MODE_VALUE = DSM_S_FAILURE;
// A delete that is done although the flush of the object's buffers failed.
inline constexpr dsmStatus_t DSM_S_OBJ_DELETED_NOT_FLUSHED = 1;

// Creates an object of `type` in `area` (0: area 6). *number: an index's
// -1, a table's or large-object store's 0 asks for a new number; other
// types get 0. The object block and root come back (each output may be
// null but number). A normal database's create and delete are made inside
// a transaction only (-20028 before anything changes). 0 or a code.
dsmStatus_t dsmObjectCreate(dsmContext* ctx, int32_t area, int16_t* number, uint32_t type,
                            uint32_t attributes, int16_t associate, uint32_t associateType,
                            int64_t* objectBlock, int64_t* root);
// Deletes the object; an index with `withTable` non-zero also gets its
// table's descriptor (the kill of its rows). 0, a code of a delete not
// done, or DSM_S_OBJ_DELETED_NOT_FLUSHED for one done whose buffers could
// not be flushed.
dsmStatus_t dsmObjectDelete(dsmContext* ctx, int16_t number, uint32_t type, int withTable);
// 1 when a temporary-database table is best deleted row by row, else 0.
dsmStatus_t dsmObjectGetDeleteOption(dsmContext* ctx, int16_t table);
// Not supported: always -1.
dsmStatus_t dsmObjectTruncate();
// Rewrites the object's `_StorageObject` row (dbObjectUpdateRec with
// `flags`); inside a transaction only (-20028). 0 or a code. The call has
// no create or toss limit to give: flags 0x20 and 0x40 are refused
// (message 17941, DSM_S_OBJ_NO_LIMIT_VALUES) with nothing changed; a caller
// that sets limits fills a descriptor for dbObjectUpdateRec. The mode (0x80)
// is an index's only, taken from the attributes the call writes (1 with
// 0x20, else 0), so it goes with 0x100; otherwise it is refused (17943,
// DSM_S_OBJ_NO_MODE_VALUE) with nothing changed.
dsmStatus_t dsmObjectUpdate(dsmContext* ctx, int32_t area, int16_t number, uint32_t type,
                            uint32_t attributes, int16_t associate, uint32_t associateType,
                            int64_t objectBlock, int64_t root, uint32_t flags);
// Describes the object; each output may be null. 0 or a code.
dsmStatus_t dsmObjectInfo(dsmContext* ctx, int16_t number, uint32_t type, int32_t* area,
                          uint32_t* attributes, int16_t* associate, uint32_t* associateType,
                          int64_t* objectBlock, int64_t* root);
// dbObjectLock; `ignored` is passed on by callers and not used.
dsmStatus_t dsmObjectLock(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                          uint32_t mode, int16_t ignored, const char* name);
dsmStatus_t dsmObjectLockInfo(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                              uint32_t* mode);
// Releases the object's lock (`name` is not consulted). 0 or a code.
dsmStatus_t dsmObjectUnlock(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                            uint32_t mode, const char* name);
// Creates the `_StorageObject` row of an object and its entry in index
// 1026, without the bracket, inside a transaction only (-20028). 0 or a
// code (-1: a field or the key).
dsmStatus_t dsmObjectRecordCreate(dsmContext* ctx, int32_t area, int16_t number,
                                  uint32_t associateType, int16_t associate, uint32_t type,
                                  uint32_t attributes, int64_t objectBlock, int64_t root,
                                  int32_t objectSystem);
// Whether the object's area supports `capability` (1 to 4, dsmAreaSupport):
// 0 and *answer, or -1.
dsmStatus_t dsmObjectSupport(dsmContext* ctx, int16_t number, uint32_t type, int32_t capability,
                             int32_t* answer);

}  // namespace dak
