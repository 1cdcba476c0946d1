// The storage-manager API's row calls: create, read, rewrite and delete one
// row of a table by rowid. Each call refuses read-only users, applies the
// audit tables' access checks and the database's row-trigger hooks
// (dbcontext::rowTriggerHooks), then works inside the bracket
// (dsmbracket.h): the per-table counts and the record manager
// (engine/record/rm.h) on the table's descriptor from the object cache
// (engine/record/om.h). `dbRecordGet` is the read the cursor and schema
// code share, without the bracket.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"

namespace dak {

// The caller's reference to one row.
struct dsmRecord {
  int64_t recid = 0;           // rowid: output of a create, input of the others
  uint8_t* pbuffer = nullptr;  // the row image
  int16_t table = 0;           // table number
  uint32_t recLength = 0;      // image length: input of create and update, output of a read
  uint32_t maxLength = 0;      // bytes of pbuffer
};

inline constexpr int DSM_REC_TABLE_FROM_IMAGE = 1;   // create, update: flags bit 0
inline constexpr int DSM_REC_CREATE_AUDIT_PASS = 2;  // dbRecordCreateCheck: flags bit 1
inline constexpr int DSM_REC_UPDATE_AUDIT_PASS = 4;  // dbRecordUpdateCheck: flags bit 2

inline constexpr dsmStatus_t DSM_S_REC_NOROW = -1;
inline constexpr dsmStatus_t DSM_S_REC_BUFSHORT = -20000;
inline constexpr dsmStatus_t DSM_S_REC_READONLY = -20083;
inline constexpr dsmStatus_t DSM_S_AUD_CREATE = -21415;
inline constexpr dsmStatus_t DSM_S_AUD_UPDATE = -21416;
inline constexpr dsmStatus_t DSM_S_AUD_DELETE = -21417;
inline constexpr dsmStatus_t DSM_S_AUD_GET = -21418;

// The audit tables' range; every other table passes the access checks.
inline constexpr int32_t DSM_AUD_FIRST = -320;
inline constexpr int32_t DSM_AUD_LAST = -300;
inline constexpr int32_t DSM_AUD_DATA = -300;        // _aud-audit-data
inline constexpr int32_t DSM_AUD_DATA_VALUE = -301;  // _aud-audit-data-value
inline constexpr int32_t DSM_AUD_EVENT = -303;       // _aud-event

// User types that pass the audit-table checks.
inline constexpr uint16_t DSM_UT_AUDIT_ENABLE = 0x2300;
inline constexpr uint16_t DSM_UT_ENCRYPT_ENABLE = 0x3000;
inline constexpr uint16_t DSM_UT_REVERT = 0x2900;  // deletes only
// The self-service client's user type in the database context.
inline constexpr int32_t DSM_UT_SELF_SERVICE = 4;

// The access environment bit that opens the audit tables to reads (the
// index checker, the audit policy cache load).
inline constexpr int32_t DSM_ACCESS_AUDIT_READ = 32;

// Each of the four calls answers -20017 for a null context or reference.
// Creates the row of rec->table from rec->pbuffer / rec->recLength (flags
// bit 0: the table number is taken from the image and stored into rec)
// and stores its rowid in rec->recid. 0 or a code.
dsmStatus_t dsmRecordCreate(dsmContext* ctx, dsmRecord* rec, int flags);
// Reads the row into rec->pbuffer (rec->maxLength bytes) and sets
// rec->recLength: -1 at once for a rowid below 1, without the bracket;
// -20000 with rec->recLength the size needed when the buffer is short.
dsmStatus_t dsmRecordGet(dsmContext* ctx, dsmRecord* rec, int flags);
// Rewrites the row with the buffer's image (flags bit 0 as for create).
// `lockWaitName` names the wait of the row's exclusive lock. Update and
// delete refuse a row of another table at the rowid with -1, changing
// nothing.
dsmStatus_t dsmRecordUpdate(dsmContext* ctx, dsmRecord* rec, int flags, const char* lockWaitName);
// Deletes the row.
dsmStatus_t dsmRecordDelete(dsmContext* ctx, dsmRecord* rec, int flags, const char* lockWaitName);
// The read without the bracket: 0, -1 (no row, a row of another table at
// the rowid, or a fragment chain longer than any row, 10833), -20000
// (rec->recLength the size needed, never past the longest row) or the
// code of the object fetch.
dsmStatus_t dbRecordGet(dsmContext* ctx, dsmRecord* rec);

// The rowid of table `table`'s template record (field 9 of its `_File`
// row, found through index 1032) in *templateRowid; with `rec`, the `_File`
// row, its length and rowid copied there (rec->maxLength bytes of room,
// else -20000 with the length needed). 0 or a code; the failures write
// log-only lines. A null context or *templateRowid is -20017, nothing
// looked up.
int dbRecordGetTemplateId(dsmContext* ctx, int16_t table, int64_t* templateRowid, dsmRecord* rec);
// Deletes the `_StorageObject` row (table -70) of object (type, number)
// and its entry in index 1026: 0, -1 when a key cannot be built, or the
// first failing step's code (-1215: no row). A refusal changes neither:
// an entry deleted before the row delete refused is put back.
int dbObjectRecordDelete(dsmContext* ctx, int32_t number, uint32_t type);
// What dbObjectRecordDelete would refuse before it writes, asked ahead:
// the row found and the object's, and its record lock taken (held to the
// transaction's end). 0, or the code of the refusal.
int dbObjectRecordDeleteReady(dsmContext* ctx, int32_t number, uint32_t type);

// Access checks of the audit tables: 0 allows, else -21415 to -21418.
dsmStatus_t dbRecordCreateCheck(dsmContext* ctx, int32_t table, int flags);
dsmStatus_t dbRecordUpdateCheck(dsmContext* ctx, int32_t table, int flags);
dsmStatus_t dbRecordDeleteCheck(dsmContext* ctx, int32_t table);
dsmStatus_t dbRecordGetCheck(dsmContext* ctx, int32_t table);

}  // namespace dak
