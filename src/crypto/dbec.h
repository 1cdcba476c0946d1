// The encryption-policy services the environment open reaches: the user's
// encryption context (`dbecContextSet`) and the policy cache loaded at open
// (`dbecInit`).
#pragma once

namespace dak {

struct dsmContext;
struct MSTRBLK;

// Makes the context's encryption context when the master block marks the
// database as encrypted (feature 13 enabled): 0, or -21500 / -1 with
// nothing kept; 0 and nothing made for a database that is not encrypted.
int dbecContextSet(dsmContext* ctx, const MSTRBLK* mb);
// Loads the encryption-policy cache at open: 0, or non-zero on failure.
int dbecInit(dsmContext* ctx, const MSTRBLK* mb);
// Whether the policy cache dbecInit loads once the areas are open can be
// had, asked of the master block as read, before the open writes anything:
// 0, or -1 after the message of the refusal dbecInit would give.
int dbecInitCheck(dsmContext* ctx, const MSTRBLK* mb);

}  // namespace dak
