// Command functions of the structure tool's create rows (dakstrct create,
// rbcreate and builddb): the checks of the database's files, the call of the
// create worker (utilities/structure/mvcreate.h) and the removal of the
// structure file the worker began when it fails, or after a validation.
//
// Words they read (driver/commands/toolparse.h): databaseName the database,
// operand3 the structure description file, operand4 the structure file
// (the database name made absolute with ".db"), validate the -validate
// option; the block size is the -blocksize setting.
#pragma once

namespace dak {

struct dsmContext;
struct dbutlctx;

// dakstrct create DB [ST] [-blocksize N] [-validate]: 0, or -1 after a
// refusal (6917 the structure file exists, 6918 the description cannot be
// read) or a failed worker.
int dbusDakstrctCreate(dsmContext* ctx, dbutlctx* u);
// dakstrct rbcreate DB [ST] [-blocksize N]: as create without -validate.
int dbusDakstrctRbCreate(dsmContext* ctx, dbutlctx* u);
// dakstrct builddb DB [ST]: rebuilds a lost structure file from the
// description, the block size and dates taken from the first extent of
// the schema area. 0, or -1 (6917 when the structure file exists: an
// existing one is never overwritten; 6918, 6926, 6914, 4029, 3543, or a
// failed worker).
int dbusDakstrctBuildDb(dsmContext* ctx, dbutlctx* u);

}  // namespace dak
