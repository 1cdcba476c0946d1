// The user-type table and its lookup.
#include "engine/env/usrtype.h"

namespace dak {

// Rows 1 to 7: the low-byte kind bits 1 to 64; row 8 + n: high byte n.
const userTypeName userTypeNames[kUserTypeRows] = {
    {0, "Unknown", "UNKNOWN ", "UNK ", 0},
    {1, "DataBase Broker", "BROKER  ", "BROK", 0},
    {2, "Database Server", "SRV     ", "SERV", 0},
    {4, "Self-Serving Client", "Usr     ", "SELF", 0},
    {8, "Remote/Networked Client", "Usr     ", "REMC", 0},
    {16, "Database ShutDown", "SHUT    ", "SHUT", 0},
    {32, "Database Utilities", "DBUTIL  ", "DBUT", 0},
    {64, "Non-Interactive User", "Usr     ", "BAT ", 0},
    {128, "Reserved for furute use", "UNKNOWN ", "UNK ", 0},
    {256, "DAKMON Utility", "DAKMON  ", "MON ", 0},
    {512, "Online Backup", "BACKUP  ", "BKUP", 0},
    {768, "Before Image Writer", "BIW     ", "BIW ", 0},
    {1024, "After Image Writer", "AIW     ", "AIW ", 0},
    {1280, "Asynchronous Page Writer", "APW     ", "APW ", 0},
    {1536, "Watchdog", "WDOG    ", "WDOG", 0},
    {1792, "OID Server", "OIDSRV  ", "OIDS", 0},
    {2048, "Roll Forward Utility", "DOROVO  ", "RFUT", 0},
    {2304, "Replication Server", "RPLS    ", "RPLS", 0},
    {2560, "Replication Agent", "RPLA    ", "RPLA", 0},
    {2816, "Marvik Monitor", "MVAGENT ", "MVA ", 0},
    {3072, "Replication Utility", "RPLU    ", "RPLU", 0},
    {3328, "SQL Server", "SQLSERV ", "SQSV", 0},
    {3584, "SQLSCHEMA Utility", "SQLSCHE ", "SQSC", 0},
    {3840, "SQLDUMP Utility", "SQLDUMP ", "SQDP", 0},
    {4096, "SQLLOAD Utility", "SQLLOAD ", "SQLD", 0},
    {4352, "Replication transition", "MRTRANS ", "RPLT", 0},
    {4608, "Database Conversion Utility", "CONV    ", "CONV", 0},
    {4864, "Truncate Area Utility", "TNCAREA ", "TRCA", 0},
    {5120, "Binary Dump Utility", "BINDUMP ", "BIND", 0},
    {5376, "Binary Load Utility", "BINLOAD ", "BINL", 0},
    {5632, "Index Compact Utility", "IDXCOMP ", "IDXC", 0},
    {5888, "Index Fix Utility", "IDXFIX", "IDXF", 0},
    {6144, "Table Move Utility", "TBLMOVE ", "TBLM", 0},
    {6400, "Index Move Utility", "IDXMOVE ", "IDXM", 0},
    {6656, "Dakstrct ADD", "DSTRADD ", "DSA ", 0},
    {6912, "KTL Client", "KTL     ", "KTL ", 1},
    {7168, "Netquill Agent", "NQAGENT ", "NTA ", 1},
    {7424, "Applicataion Server", "APPSRV  ", "APSV", 1},
    {7680, "AI Management Daemon", "AIMGT   ", "AIMD", 0},
    {7936, "Replication Enabler", "REPLENB ", "RPLE", 0},
    {8192, "Index Activate", "IDXACTIV", "IACT", 0},
    {8448, "Index Deactivate", "IDXDEACT", "IDEA", 0},
    {8704, "Quiet Utility", "QUIET   ", "QUIE", 0},
    {8960, "Enableauditing Utility", "AUDENB  ", "AUDE", 0},
    {9216, "Audit Archive Utility", "AUDARCH ", "AUDA", 0},
    {9472, "Audit Load Utility", "AUDLOAD ", "AUDL", 0},
    {9728, "Enable Key Events Utility", "ENAKEYEV", "KEVU", 0},
    {9984, "Key Events Log Reader", "KEVTRDR ", "KEVR", 0},
    {10240, "Online Replication Enable", "REPLENB ", "RPLE", 0},
    {10496, "Revert Utility", "REVERT  ", "REVT", 0},
    {10752, "SQL Federated Client", "SQLFDC  ", "SQFC", 0},
    {11008, "SQL Federated Agent", "SQLFDA  ", "SQFA", 0},
    {11264, "DAKLOG Online", "DAKLOG  ", "DLOG", 0},
    {11520, "Increase Parameter", "INCPARM ", "INCP", 0},
    {11776, "SQL ODBC/JDBC Client", "SQLREMC ", "SQLC", 1},
    {12032, "Index Check Utility", "IDXCHECK", "IDXK", 0},
    {12288, "Encryption Enable Utility", "ENCABLE ", "ENCE", 0},
    {12544, "Encryption Disable Utility", "ENCDIS  ", "ENCD", 0},
    {12800, "Encryption Policy Manage", "EPMANAGE", "ENCM", 0},
    {13056, "Encryption Policy Scan", "EPSCAN  ", "ENCS", 0},
    {13312, "Encryption Policy View", "EPVIEW  ", "ENCV", 0},
    {13568, "Encryption Policy Info", "EPINFO  ", "ENCI", 0},
    {13824, "dbtool Utility", "DBTOOL  ", "DBTL", 0},
};

// The low byte picks a base row and the high byte, when it has a row of its own, refines the
// result. The returned pointers lead into the static table or to an empty literal, so the caller
// neither frees nor changes them. A type of 0 gives the texts of row 0 and an empty client text.
void dbUserGetType(int, uint16_t type, const char** display, const char** shortName,
                   const char** client) {
  // Row 0 stands when none of bits 0 to 6 is set, so the lookup has a valid row in every case.
  const userTypeName* low = &userTypeNames[0];
  // The scan runs downward, so the highest set bit wins: type 6 has bits 2 and 4 set, stops at bit
  // number 2 and takes row 3. Bit 7 is not tested.
  for (int bit = 6; bit >= 0; --bit) {
    if (type & (1u << bit)) {
      // Row 0 is taken by the unknown type, so bit n has its row at n + 1.
      low = &userTypeNames[bit + 1];
      break;
    }
  }
  const int high = type >> 8;
  const char* disp = low->display;
  const char* shrt = low->shortName;
  const char* cli = "";
  // High byte 0 means no refinement; without that test it would select row 8. The upper bound
  // keeps a high byte beyond the table from reading past its end, and such a type keeps the low
  // byte's texts.
  if (high != 0 && high + 8 < kUserTypeRows) {
    const userTypeName* h = &userTypeNames[high + 8];
    disp = h->display;
    // A flagged row describes the client, so its short name goes out separately and the low byte's
    // stays. Type 6920 (6912 + 8) has high byte 27 and reads row 35: display and client text come
    // from there, the short name from row 4. Type 772 (768 + 4) reads the unflagged row 11, which
    // replaces the short name too and leaves the client text empty.
    if (h->client) {
      cli = h->shortName;
    } else {
      shrt = h->shortName;
    }
  }
  // A caller may pass null for a text it does not need.
  if (display) *display = disp;
  if (shortName) *shortName = shrt;
  if (client) *client = cli;
}

}  // namespace dak
