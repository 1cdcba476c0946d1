// The command table as data, and the two functions that rows without a
// command of their own run: dbusNull (no command) and dbusNotAvailable (a
// step this build does not carry yet).
#include "driver/commands/cmdtable.h"

#include "driver/askforce.h"
#include "driver/commands/cmdconv.h"
#include "driver/commands/cmdstruct.h"
#include "driver/commands/dbuscmds.h"
#include "runtime/msg/msg.h"

namespace dak {

// Stands in for a table step that cannot run yet. The alias NA puts it in either function column
// of dbuttbl, so it has the same signature as a real pre-step or command and the table needs no
// null test for such rows. It only looks up a name, reports it and returns a fixed status; the
// context is read and not changed. To bring a step into use, its row takes the real function in
// place of NA, and in rows such as 7 or 10 both columns have to be considered.
int dbusNotAvailable(dsmContext* /*ctx*/, dbutlctx* u) {
  // An empty string rather than null, so that the test of the first character below is valid when
  // no row was looked up, and the message still gets a string when there is no context at all.
  const char* what = "";
  if (u != nullptr) {
    // Row 0 stands for no valid command and has an empty name, so the lookup starts at 1; the
    // upper bound keeps a bad code from indexing past the table. With tableCode 7 the name becomes
    // "Idxbuild". Names are not unique: rows 2 and 86 both give "Mark backedup", so the message
    // does not tell which of the two rows was run.
    if (u->tableCode > 0 && u->tableCode < DBUT_TABLE_SIZE)
      what = dbuttbl[u->tableCode].name;
    // Falls back on the name kept in the context when the table gave none, which covers code 0, a
    // code out of range and a row with an empty name. Each row that holds NA has a name of its
    // own, so a call made through such a row with its own tableCode does not get here. If the
    // context has no name either, the text stays empty and the message is still sent.
    if (what[0] == '\0' && u->commandName.has()) what = u->commandName.get();
  }
  // The text passed is borrowed, either a literal of the table or the string owned by the context,
  // so nothing is to be freed here and the context has to outlive the call.
  msgn(kMsgNotAvailable, {what});
  // The same status comes back on each path, with or without a context and whether or not a name
  // was found, so a caller can rely on it alone and need not look at the name.
  return kNotAvailableStatus;
}

// The command function of the rows that have no command to run. Most of these have an empty name
// and only keep their number occupied, but rows 33 "Convchar" and 106 "Dakstrct" are named: their
// work sits in rows of their own (99 and 100 for the first, 107 to 117 and 121 for the second), so
// the bare row ends here. No such row has a pre-step, so the message below is all that it does.
int dbusNull(dsmContext* /*ctx*/, dbutlctx* u) {
  // Shows commandWord, whereas dbusNotAvailable falls back on commandName; the two fields are
  // separate and must not be swapped. Without a context a null pointer is passed for the word, so
  // the null test guards only the access to the context.
  msgd("%BInvalid command: %s", {u != nullptr ? u->commandWord.get() : nullptr});
  // Returns 0 although the command was reported as invalid, so the result of this function cannot
  // be used to detect the refusal. That status is told from the context by druargStatus, which
  // gives kCmdRefused when tableCode is 0.
  return 0;
}

// Looks up whether a row carries the kRowOnline flag. The row is chosen by the context's
// qualifier, not by tableCode, so qualifier must hold a row number when this is called. The first
// parameter is ignored.
int dbusGetOnlineOpt(void* /*unused*/, const dbutlctx* u) {
  // The null test comes first because the others read the context. A negative number or one past
  // the table answers 0, the same as a row without the flag, so a caller cannot tell the two
  // apart. Row 0 is let through here, unlike in dbusNotAvailable, and gives 0 because its flags
  // are 0.
  if (u == nullptr || u->qualifier < 0 || u->qualifier >= DBUT_TABLE_SIZE) return 0;
  // The result is the masked bit itself and not a 0 or 1 made from it, so it should be tested
  // against zero and not compared with 1. A row with flags 0, such as 5 "Truncate bi", gives 0
  // whatever the mask is.
  return static_cast<int>(dbuttbl[u->qualifier].flags & kRowOnline);
}

namespace {
// Steps that are not built yet.
constexpr dbusFunc NA = dbusNotAvailable;
}  // namespace

// row, name, open mode, flags, access class, pre-step, command function
const dbutrow dbuttbl[DBUT_TABLE_SIZE] = {
    {0, "", 0, 0, 2, nullptr, dbusNull},
    {1, "", 0, 0, 4, nullptr, dbusNull},
    {2, "Mark backedup", 0x60005, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusMarkBackedup
    {3, "Roll forward", 0x5005, 0, 1, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageRollForward
    {4, "Sequence", 0x100005, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageSequence
    {5, "Truncate bi", 0x20002, 0, 1, dbusAskForce, dbusTruncateBi},
    {6, "Busy", 0, 0, 4, nullptr, dbusBusy},
    {7, "Idxbuild", 0x20, 2, 2, NA, NA},  // dbusIxrprSet, dbusIndexBuild
    {8, "", 0, 0, 4, nullptr, dbusNull},
    {9, "Dbanalys", 0x30, 1, 2, nullptr, NA},  // dbusDbAnalyze
    {10, "Idxcheck", 0x30, 1, 2, NA, NA},  // dbusPreIndexCheck, dbusIndexCheck
    {11, "Language", 0, 0, 4, nullptr, dbusLanguage},
    {12, "Idxanalys", 0x30, 1, 2, nullptr, NA},  // dbusDbAnalyze
    {13, "Chanalys", 0x30, 1, 2, nullptr, NA},  // dbusDbAnalyze
    {14, "", 0, 0, 4, nullptr, dbusNull},
    {15, "Holder", 0, 0, 4, nullptr, dbusHolder},
    {16, "Dbipcs", 0, 4, 4, nullptr, NA},  // dbusDbIpcs
    {17, "Dbrpr", 0, 0, 4, dbusAskForce, NA},  // dbusDbRpr
    {18, "", 0, 0, 4, nullptr, dbusNull},
    {19, "Shdump", 0, 4, 4, nullptr, NA},  // dbusShmDump
    {20, "", 0, 0, 4, nullptr, dbusNull},
    {21, "Bulk load", 0x22, 2, 1, NA, NA},  // dbusIxrprSet, dbusBulkLoad
    {22, "", 0, 0, 4, nullptr, dbusNull},
    {23, "", 0, 0, 4, nullptr, dbusNull},
    {24, "Language_compiler", 0, 4, 4, nullptr, dbusLanguageCompile},
    {25, "Rcodekey", 0, 0, 4, nullptr, dbusRcodeKey},
    {26, "Dbauthkey", 0x22, 0, 1, nullptr, NA},  // dbusDbAuthKey
    {27, "Dbinitcrc", 0x22, 0, 1, nullptr, NA},  // dbusDbCRCInitialize
    {28, "", 0, 0, 4, nullptr, dbusNull},
    {29, "", 0, 4, 4, nullptr, dbusNull},
    {30, "", 0, 4, 4, nullptr, dbusNull},
    {31, "Wbreak-compiler", 0, 4, 4, nullptr, dbusWordBreakCompile},
    {32, "Word-rules", 0x200, 0, 4, nullptr, dbusWordRules},
    {33, "Convchar", 0, 0, 4, nullptr, dbusNull},
    {34, "Convfile", 0, 4, 4, nullptr, dbusFileConvert},
    {35, "Codepage_compiler", 0, 4, 4, nullptr, dbusCodePageCompile},
    {36, "Tabanalys", 0x30, 1, 2, nullptr, NA},  // dbusDbAnalyze
    {37, "Iotest", 0x204005, 0, 4, nullptr, NA},  // dbusIOTest
    {38, "Iostat", 0x10, 1, 4, nullptr, NA},  // dbusIOStat
    {39, "Idxfix", 0x22, 1, 1, NA, NA},  // dbusPreIndexFix, dbusIndexFix
    // Read-only (0x10): the scan only reads the log, and a writable open
    // stamps the open dates into the master block and every extent.
    {40, "Biscan", 0x15, 0, 4, nullptr, dbusBiScan},
    {41, "Dbscan", 0, 0, 4, nullptr, NA},  // dbusDbScan
    {42, "Tast", 0x10, 0, 4, nullptr, NA},  // dbusTast
    {43, "Bigrow", 0x60002, 0, 1, nullptr, dbusBiGrow},
    {44, "Vstenable", 0x20002, 0, 1, nullptr, NA},  // dbusVstEnable
    {45, "Vstdisable", 0x2, 0, 1, nullptr, NA},  // dbusVstDisable
    {46, "Binary dump", 0x60022, 1, 1, nullptr, NA},  // dbusBinaryDump
    {47, "Binary load", 0x100022, 1, 1, nullptr, NA},  // dbusBinaryLoad
    {48, "Updateschema", 0x2, 0, 1, nullptr, NA},  // dbusSchemaUpdate
    {49, "Tablemove", 0x22, 1, 1, nullptr, NA},  // dbusTableMove
    {50, "Indexmove", 0x22, 1, 1, nullptr, NA},  // dbusIndexMove
    {51, "Indexcompact", 0x22, 1, 1, nullptr, NA},  // dbusIndexCompact
    {52, "Idxblockreport", 0x60022, 1, 1, nullptr, NA},  // dbusIndexBlockReport
    {53, "EnableLargeFiles", 0x260400, 0, 4, nullptr, NA},  // dbusLargeFileEnable
    {54, "", 0, 0, 4, nullptr, dbusNull},
    {55, "Mvschema", 0x5, 0, 4, nullptr, NA},  // dbusSchemaMove
    {56, "Binary dumpspecified", 0x60022, 1, 1, nullptr, NA},  // dbusBinaryDumpSpecified
    {57, "EnableSiteReplication", 0x8C000, 1, 4, NA, NA},  // dbusReplEnableUsertypeSet, dbusReplEnable
    {58, "DisableReplication", 0x8C000, 0, 4, nullptr, NA},  // dbusReplDisable
    {59, "EnableFxRe", 0x400, 0, 4, nullptr, NA},  // dbusFxReEnable
    {60, "DisableFxRe", 0x800002, 0, 1, nullptr, NA},  // dbusFxReDisable
    {61, "Conv910", 0, 0, 4, nullptr, NA},  // dbusConv910
    {62, "FeatureEnable", 0x2, 0, 1, nullptr, NA},  // dbusFeatureEnable
    {63, "FeatueDisable", 0x2, 0, 1, nullptr, NA},  // dbusFeatureDisable
    {64, "Dbdes", 0x60010, 1, 4, nullptr, dbusDbDescribe},
    {65, "FeatureList", 0x2, 0, 1, nullptr, NA},  // dbusFeatureList
    {66, "SetAreaTossLimit", 0x2, 1, 1, nullptr, NA},  // dbusAreaTossLimitSet
    {67, "SetAreaCreateLimit", 0x2, 1, 1, nullptr, NA},  // dbusAreaCreateLimitSet
    {68, "SetBlobTossLimit", 0x2, 1, 1, nullptr, NA},  // dbusBlobTossLimitSet
    {69, "SetBlobCreateLimit", 0x2, 1, 1, nullptr, NA},  // dbusBlobCreateLimitSet
    {70, "SetTableTossLimit", 0x2, 1, 1, nullptr, NA},  // dbusTableTossLimitSet
    {71, "SetTableCreateLimit", 0x2, 1, 1, nullptr, NA},  // dbusTableCreateLimitSet
    {72, "DispTossCreateLimits", 0x30, 1, 4, nullptr, NA},  // dbusTossCreateLimitsDisplay
    {73, "Enableauditing", 0x2, 0, 1, nullptr, NA},  // dbusAuditingEnable
    {74, "Disableauditing", 0x2, 0, 1, nullptr, NA},  // dbusAuditingDisable
    {75, "Aimage aioff", 0x40008, 1, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageOff
    {76, "Aimage begin", 0x82007, 0, 4, NA, NA},  // dbusPreAimageBegin, dbusAimageBegin
    {77, "Aimage empty", 0x60008, 1, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageEmpty
    {78, "Aimage end", 0x40105, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageEnd
    {79, "Aimage extract", 0x60008, 1, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageExtract
    {80, "Aimage full", 0x60008, 1, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageFull
    {81, "Aimage list", 0x60008, 1, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageList
    {82, "Aimage new", 0x6000A, 1, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageNew
    {83, "Aimage query", 0x60008, 1, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageQuery
    {84, "Aimage scan", 0x1010, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageScan
    {85, "Aimage truncate", 0x7, 0, 4, NA, NA},  // dbusPreAimageTruncate, dbusAimageTruncate
    {86, "Mark backedup", 0x60000, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusMarkBackedup
    {87, "Enable JTA", 0x2, 0, 1, nullptr, NA},  // dbusJTAEnable
    {88, "Disable JTA", 0x2, 0, 1, nullptr, NA},  // dbusJTADisable
    {89, "Truncate area", 0x20002, 0, 1, NA, NA},  // dbusPreAreaTrunc, dbusTruncateArea
    {90, "Truncate area", 0x20022, 0, 1, NA, NA},  // dbusPreAreaTrunc, dbusTruncateArea
    {91, "Truncate bi", 0x20002, 0, 1, dbusAskForce, dbusTruncateBi},
    {92, "2phase begin", 0x2, 0, 1, nullptr, NA},  // dbus2phaseBegin
    {93, "2phase commit", 0x2, 0, 1, nullptr, NA},  // dbus2phaseCommit
    {94, "2phase end", 0x400, 0, 1, nullptr, NA},  // dbus2phaseEnd
    {95, "2phase modify", 0x2, 0, 1, nullptr, NA},  // dbus2phaseModify
    {96, "2phase new", 0, 0, 0, nullptr, NA},  // dbus2phaseNew
    {97, "2phase recover", 0x82, 0, 1, nullptr, NA},  // dbus2phaseRecover
    {98, "2phase scan", 0x2, 0, 1, nullptr, NA},  // dbus2phaseScan
    {99, "Convchar", 0x822, 0, 1, NA, NA},  // dbusPreCharConvert, dbusCharacterConvert
    {100, "Convchar", 0x830, 0, 4, nullptr, NA},  // dbusCharacterAnalyze
    {101, "Dakcopy", 0x204015, 0, 2, dbusPreCopy, dbusDakcopy},
    {102, "Zudoraz", 0x264005, 0, 2, NA, NA},  // dbusPreBkupOffline, dbusZudorazOffline
    {103, "Devorar", 0x204005, 0, 2, NA, NA},  // dbusPreDevorar, dbusDevorar
    {104, "Cmpdb", 0x204015, 0, 2, nullptr, NA},  // dbusDatabaseCompare
    {105, "Dakdel", 0, 0, 4, nullptr, NA},  // dbusDakDelete
    {106, "Dakstrct", 0, 4, 4, nullptr, dbusNull},
    {107, "Dakstrct create", 0, 4, 4, nullptr, dbusDakstrctCreate},
    {108, "Dakstrct rbcreate", 0, 4, 4, nullptr, dbusDakstrctRbCreate},
    {109, "Dakstrct list", 0, 4, 4, nullptr, NA},  // dbusDakstrctList
    {110, "Dakstrct unlock", 0, 4, 4, nullptr, NA},  // dbusDakstrctUnlock
    {111, "Dakstrct statistics", 0, 4, 4, nullptr, NA},  // dbusDakstrctStatistics
    {112, "Dakstrct add", 0, 4, 4, NA, NA},  // dbusPreDakstrctAddOffline, dbusDakstrctAdd
    {113, "Dakstrct remove", 0, 4, 4, nullptr, NA},  // dbusDakstrctRemove
    {114, "Dakstrct reorder", 0, 4, 4, nullptr, NA},  // dbusDakstrctReorder
    {115, "Dakstrct repair", 0, 4, 4, nullptr, NA},  // dbusDakstrctRepair
    {116, "Dakstrct cluster", 0, 4, 4, nullptr, NA},  // dbusDakstrctCluster
    {117, "Dakstrct builddb", 0, 4, 4, nullptr, dbusDakstrctBuildDb},
    {118, "Zudoraz online", 0, 0, 1, nullptr, NA},  // dbusZudorazOnline
    {119, "Zudoraz online", 0, 4, 4, nullptr, NA},  // dbusDevorarListTape
    {120, "Zudoraz online", 0, 4, 2, nullptr, NA},  // dbusDevorarPartialVerify
    {121, "Dakstrct addonline", 0, 0, 1, nullptr, NA},  // dbusDakstrctAdd
    {122, "", 0, 0, 4, nullptr, dbusNull},
    {123, "", 0, 0, 4, nullptr, dbusNull},
    {124, "", 0, 0, 4, nullptr, dbusNull},
    {125, "Aiarchiver start", 0x60008, 1, 4, nullptr, NA},  // dbusAIArchiverStart
    {126, "Aiarchiver end", 0x60008, 1, 4, nullptr, NA},  // dbusAIArchiverEnd
    {127, "Aiarchiver setdir", 0x60008, 1, 4, nullptr, NA},  // dbusAIArchiverSetdir
    {128, "Aiarchiver disable", 0x80005, 1, 4, nullptr, NA},  // dbusAIArchiverDisable
    {129, "Aiarchiver enable", 0x80007, 0, 1, nullptr, NA},  // dbusAIArchiverEnable
    {130, "Aiarchive extent", 0x60006, 1, 1, nullptr, NA},  // dbusAIArchiveExtent
    {131, "Aiarchive nextextent", 0x60008, 1, 4, nullptr, NA},  // dbusAIArchiveNextExtent
    {132, "Index Activate", 0x22, 1, 1, NA, NA},  // dbusPreIndexActivate, dbusIndexActivate
    {133, "Index Deactivate", 0x22, 1, 1, nullptr, NA},  // dbusIndexDeactivate
    {134, "Daklog", 0, 0, 4, nullptr, dbusDaklog},
    {135, "Audit archive", 0x20022, 1, 1, nullptr, NA},  // dbusAuditArchive
    {136, "Audit load", 0x20022, 1, 1, nullptr, NA},  // dbusAuditLoad
    {137, "Replication Status", 0x80400, 1, 4, nullptr, NA},  // dbusReplStatus
    {138, "Aiarchiver setinterval", 0x60008, 1, 4, nullptr, NA},  // dbusAIArchiverSetInterval
    {139, "DisableKeyEvents", 0x2000C, 1, 4, nullptr, NA},  // dbusKeyEventsDisable
    {140, "EnableKeyEvents", 0x20002, 0, 1, nullptr, NA},  // dbusKeyEventsEnable
    {141, "Zero Vst Statistics", 0x30, 1, 4, nullptr, NA},  // dbusZeroStats
    {142, "Enableseq64", 0x22, 1, 1, nullptr, NA},  // dbus64bitSeqEnable
    {143, "Enable Large Keys", 0x22, 1, 1, nullptr, NA},  // dbusLargeKeysEnable
    {144, "Revert", 0x20002, 0, 1, nullptr, NA},  // dbusRevert
    {145, "EnableFxIe", 0x400, 0, 4, nullptr, NA},  // dbusFxIeEnable
    {146, "DisableFxIe", 0x800002, 0, 1, nullptr, NA},  // dbusFxIeDisable
    {147, "Increase Params", 0x22, 1, 1, nullptr, NA},  // dbusParamsIncrease
    {148, "", 0, 0, 4, nullptr, dbusNull},
    {149, "AiVerify partial", 0x1010, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAiVerifyPartial
    {150, "EnableStoredProcedure", 0x2, 0, 1, nullptr, NA},  // dbusEnableStoredProc
    {151, "AiVerify full", 0x1010, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAiVerifyFull
    {152, "Enable Encryption", 0x20002, 1, 1, NA, NA},  // dbusPreEncryptionEnable, dbusEncryptionEnable
    {153, "Disable Encryption", 0x20002, 1, 1, NA, NA},  // dbusPreEncryptionDisable, dbusEncryptionDisable
    {154, "Encryption Policy", 0x60002, 1, 1, NA, NA},  // dbusPreEpolicy, dbusEncryptionPolicy
    {155, "EnableB2", 0x20002, 1, 1, nullptr, NA},  // dbusEnableAlternateBufferPool
    {156, "DisableB2", 0x20002, 1, 1, nullptr, NA},  // dbusDisableAlternateBufferPool
    {157, "Dbtool", 0x2, 1, 1, nullptr, nullptr},
    {158, "ViewB2", 0x2, 1, 1, nullptr, NA},  // dbusViewAlternateBufferPool
    {159, "", 0, 0, 4, nullptr, dbusNull},
    {160, "", 0, 0, 4, nullptr, dbusNull},
    {161, "Aimage blockdump", 0x1010, 0, 4, NA, NA},  // dbusDorovoUsertypeSet, dbusAimageBlockDump
};

// Points at row 0, so indexing it by a row number gives the same row as dbuttbl: pDbutlTbl[101] is
// "Dakcopy". Rows are found by position and the number in the first column only repeats it, so
// inserting or dropping a row in the middle would shift each later one and break fixed codes such
// as 99 and 100 from save_function. The rows are const but the pointer is not; the functions above
// index dbuttbl directly and would not follow it if it were set to another table.
const dbutrow* pDbutlTbl = dbuttbl;

}  // namespace dak
