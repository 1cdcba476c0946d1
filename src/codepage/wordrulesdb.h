// The word-break rules and language group of an open database: building
// the database's shared word table when its environment is built, the
// older builder of that table, setting the rules number (-C word-rules) and
// the language group, and the list of the database's active word indexes.
// Each needs the database's master block, shared memory or schema.
#pragma once

namespace dak {

struct dsmContext;

// Builds the database's word table in shared memory (the environment
// build calls it): 0, or 1 after a message. Already present: 0.
int wbTableCreate(dsmContext* ctx);
// The older builder of the shared table: the class area from the process
// code page (LETTER for letters, DIGIT for "0" to "9", TERMINATOR
// otherwise), then the rules file's non-zero classes checked against the
// master block's CRC (message 2739), or the built-in rules. 0 or 1.
int qwttblcr(dsmContext* ctx);
// -C word-rules: sets the database's rules number (256 or more only
// reports it), asking first when word indexes are active. 0 changed or
// reported, 1 kept.
int upwrd(dsmContext* ctx, int rulesNumber);
// Sets the language group (0 to 3) of a new, empty database, or reports it
// for a larger number. 0, or 1 when it was not assigned.
int uplang(dsmContext* ctx, int language);
// Lists the database's active word indexes ("index %d (NAME) is active.")
// and answers their number, or -1 when the schema cannot be read.
int qwiswidx(dsmContext* ctx);

}  // namespace dak
