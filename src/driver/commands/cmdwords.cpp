// The keyword tables of the command line's command words and tool words:
// every row as data, each table in the order its case-insensitive binary
// search needs (names compared in Latin-1 upper case).
#include "driver/commands/cmdwords.h"

namespace dak {

// command words: the first word after -C
const kwtbl utcmds[96] = {
    {"2phase", 0, 4, 28},
    {"aiarchive", 0, 9, 123},
    {"aiarchiver", 0, 10, 124},
    {"aimage", 0, 6, 1},
    {"aiverify", 0, 8, 148},
    {"auditarchive", 0, 12, 135},
    {"auditload", 0, 9, 136},
    {"bigrow", 0, 4, 43},
    {"biscan", 0, 4, 40},
    {"bulkload", 0, 4, 21},
    {"busy", 0, 4, 6},
    {"chanalys", 0, 4, 13},
    {"cisamtodf", 0, 4, 29},
    {"codepage-compiler", 0, 4, 35},
    {"collation-compiler", 0, 4, 24},
    {"conv910", 0, 4, 61},
    {"convchar", 0, 4, 33},
    {"convfile", 0, 8, 34},
    {"dbanalys", 0, 4, 9},
    {"dbauthkey", 0, 4, 26},
    {"dbdes", 0, 5, 64},
    {"dbinitcrc", 0, 4, 27},
    {"dbipcs", 0, 4, 16},
    {"dbrpr", 0, 4, 17},
    {"dbscan", 0, 4, 41},
    {"describe", 0, 8, 64},
    {"disableauditing", 0, 13, 74},
    {"disableB2", 0, 9, 156},
    {"disableencryption", 0, 13, 153},
    {"disablefr", 0, 9, 58},
    {"disableFXIE", 0, 10, 146},
    {"disableFXRE", 0, 10, 60},
    {"disablejta", 0, 10, 88},
    {"disablejyrepl", 0, 13, 58},
    {"disablekeyevents", 0, 12, 139},
    {"disablesitereplication", 0, 15, 58},
    {"disptosscreatelimits", 0, 7, 72},
    {"dump", 0, 4, 46},
    {"dumpspecified", 0, 13, 56},
    {"enableauditing", 0, 11, 73},
    {"enableB2", 0, 8, 155},
    {"enableencryption", 0, 13, 152},
    {"enableFXIE", 0, 10, 145},
    {"enableFXRE", 0, 10, 59},
    {"enablejta", 0, 9, 87},
    {"enablejyrepl", 0, 12, 57},
    {"enablekeyevents", 0, 11, 140},
    {"enablelargefiles", 0, 12, 53},
    {"enablelargekeys", 0, 12, 143},
    {"enableseq64", 0, 11, 142},
    {"enablesitereplication", 0, 14, 57},
    {"enablestoredproc", 0, 16, 150},
    {"epolicy", 0, 7, 154},
    {"holder", 0, 4, 15},
    {"idxactivate", 0, 5, 132},
    {"idxanalys", 0, 7, 12},
    {"idxblockreport", 0, 5, 52},
    {"idxbuild", 0, 5, 7},
    {"idxcheck", 0, 5, 10},
    {"idxcompact", 0, 9, 51},
    {"idxdeactivate", 0, 8, 133},
    {"idxfix", 0, 4, 39},
    {"idxmove", 0, 6, 50},
    {"increaseto", 0, 8, 147},
    {"indexcompact", 0, 11, 51},
    {"indexmove", 0, 9, 50},
    {"iostats", 0, 4, 38},
    {"iotest", 0, 4, 37},
    {"ixanalys", 0, 4, 12},
    {"language", 0, 4, 11},
    {"load", 0, 4, 47},
    {"mark", 0, 4, 2},
    {"mvschema", 0, 5, 55},
    {"netisamtodf", 0, 4, 30},
    {"rcodekey", 0, 4, 25},
    {"replstatus", 0, 10, 137},
    {"revert", 0, 5, 144},
    {"roll", 0, 4, 3},
    {"sequence", 0, 8, 4},
    {"setareacreatelimit", 0, 9, 67},
    {"setareatosslimit", 0, 9, 66},
    {"setblobcreatelimit", 0, 9, 69},
    {"setblobtosslimit", 0, 9, 68},
    {"settablecreatelimit", 0, 10, 71},
    {"settabletosslimit", 0, 10, 70},
    {"shdump", 0, 4, 19},
    {"tabanalys", 0, 4, 36},
    {"tablemove", 0, 6, 49},
    {"tast", 0, 4, 42},
    {"truncate", 0, 5, 5},
    {"updateschema", 0, 12, 48},
    {"updatevst", 0, 9, 44},
    {"viewB2", 0, 6, 158},
    {"wbreak-compiler", 0, 3, 31},
    {"word-rules", 0, 4, 32},
    {"zerostats", 0, 9, 141},
};

// qualifiers after "aimage" and "mark"
const kwtbl utaiOptns[18] = {
    {"aioff", 0, 5, 75},
    {"audit", 0, 5, 1004},
    {"backedup", 0, 4, 86},
    {"begin", 0, 5, 76},
    {"blockdump", 0, 9, 161},
    {"buffered", 0, 3, 1002},
    {"empty", 0, 3, 77},
    {"end", 0, 3, 78},
    {"extent", 0, 3, 1005},
    {"extract", 0, 7, 79},
    {"full", 0, 4, 80},
    {"list", 0, 4, 81},
    {"new", 0, 3, 82},
    {"query", 0, 5, 83},
    {"scan", 0, 4, 84},
    {"truncate", 0, 5, 85},
    {"unbuffered", 0, 5, 1003},
    {"verbose", 0, 4, 1001},
};

// option bits after "aimage aioff"
const kwtbl aioffOptions[2] = {
    {"keepaiw", 0, 5, 8},
    {"openfile", 0, 5, 16},
};

// qualifiers after "aiverify"
const kwtbl utaiVerifyOptns[2] = {
    {"full", 0, 4, 151},
    {"partial", 0, 7, 149},
};

// qualifiers after "aiarchive"
const kwtbl utaiArchiveOptns[2] = {
    {"extent", 0, 6, 130},
    {"nextextent", 0, 10, 131},
};

// qualifiers after "aiarchiver"
const kwtbl utaiArchiverOptns[6] = {
    {"disable", 0, 7, 128},
    {"enable", 0, 6, 129},
    {"end", 0, 3, 126},
    {"setdir", 0, 6, 127},
    {"setinterval", 0, 11, 138},
    {"start", 0, 5, 125},
};

// qualifiers after "2phase"
const kwtbl ut2phaseOptns[7] = {
    {"begin", 0, 4, 92},
    {"commit", 0, 4, 93},
    {"end", 0, 3, 94},
    {"modify", 0, 4, 95},
    {"new", 0, 3, 96},
    {"recover", 0, 4, 97},
    {"scan", 0, 4, 98},
};

// qualifiers after "truncate"
const kwtbl utTruncOptns[2] = {
    {"areas", 0, 4, 89},
    {"bi", 0, 2, 91},
};

// selection bits of idxbuild and idxcheck
const kwtbl utIdxRprOptns[6] = {
    {"activeindexes", 0, 13, 4},
    {"all", 0, 3, 2048},
    {"areas", 0, 4, 16384},
    {"inactiveindexes", 0, 15, 8},
    {"schema", 0, 6, 1},
    {"table", 0, 5, 2},
};

// function words of convchar and convfile
const kwtbl utConvCharOptns[3] = {
    {"analyze", 0, 4, 100},
    {"charscan", 0, 8, 100},
    {"convert", 0, 4, 99},
};

// qualifiers after "biscan"
const kwtbl biscanOptions[2] = {
    {"check", 0, 5, 159},
    {"display", 0, 7, 160},
};

// qualifier bits after "idxactivate"
const kwtbl indexOptions[3] = {
    {"recs", 0, 4, 2},
    {"refresh", 0, 3, 4},
    {"useindex", 0, 3, 1},
};

// roll-forward qualifier bits
const kwtbl rfOptions[7] = {
    {"endtime", 0, 5, 1},
    {"endtrans", 0, 5, 2},
    {"forward", 0, 4, 4},
    {"oplock", 0, 4, 32},
    {"opunlock", 0, 4, 64},
    {"retry", 0, 5, 8},
    {"verbose", 0, 4, 16},
};

// what "aimage query" asks for
const kwtbl queryOptions[9] = {
    {"all", 0, 3, 1},
    {"extnum", 0, 6, 9},
    {"name", 0, 4, 4},
    {"sequence", 0, 3, 2},
    {"size", 0, 4, 5},
    {"startdate", 0, 5, 8},
    {"status", 0, 6, 3},
    {"type", 0, 4, 6},
    {"used", 0, 4, 7},
};

// what "aimage query" searches by
const kwtbl searchOptions[3] = {
    {"extnum", 0, 6, 9},
    {"name", 0, 4, 4},
    {"sequence", 0, 3, 2},
};

// encryption-policy selection bits
const kwtbl epolicyOptions[11] = {
    {"area", 0, 4, 16},
    {"autostart", 0, 9, 8},
    {"index", 0, 5, 32},
    {"info", 0, 4, 256},
    {"keystore", 0, 8, 512},
    {"lob", 0, 3, 64},
    {"manage", 0, 6, 1},
    {"master", 0, 6, 128},
    {"scan", 0, 4, 2},
    {"table", 0, 5, 1024},
    {"view", 0, 4, 4},
};

// encryption-policy sub-commands
const kwtbl epolicySubOptions[12] = {
    {"admin", 0, 5, 11},
    {"adminphrase", 0, 11, 9},
    {"cipher", 0, 6, 1},
    {"decrypt", 0, 6, 2},
    {"disable", 0, 6, 12},
    {"encrypt", 0, 6, 3},
    {"rebind", 0, 5, 7},
    {"reconstruct", 0, 11, 6},
    {"rekey", 0, 5, 4},
    {"update", 0, 6, 5},
    {"user", 0, 4, 10},
    {"userphrase", 0, 10, 8},
};

// generic qualifier bits
const kwtbl prutoptns[39] = {
    {"activeindexes", 0, 13, 4},
    {"all", 0, 3, 2048},
    {"analyze", 0, 4, 256},
    {"areas", 0, 4, 16384},
    {"begin", 0, 4, 8},
    {"bi", 0, 2, 1024},
    {"build", 0, 4, 1},
    {"canada", 0, 4, 1},
    {"charscan", 0, 8, 8448},
    {"commit", 0, 4, 2},
    {"convert", 0, 4, 512},
    {"danish", 0, 4, 2},
    {"deactivateidx", 0, 13, 512},
    {"dutch", 0, 4, 1},
    {"end", 0, 3, 32},
    {"english", 0, 4, 1},
    {"finnish", 0, 4, 3},
    {"french", 0, 4, 1},
    {"german", 0, 4, 1},
    {"ibm850", 0, 6, 2048},
    {"inactiveindexes", 0, 15, 8},
    {"indexarea", 0, 9, 256},
    {"indexes", 0, 4, 2},
    {"iso8859-1", 0, 9, 1024},
    {"italian", 0, 4, 1},
    {"modify", 0, 4, 16},
    {"new", 0, 3, 64},
    {"norwegian", 0, 4, 2},
    {"recover", 0, 4, 4},
    {"scan", 0, 4, 1},
    {"schema", 0, 6, 1},
    {"source", 0, 6, 1},
    {"spanish", 0, 4, 1},
    {"swedish", 0, 4, 3},
    {"swiss", 0, 4, 1},
    {"table", 0, 5, 2},
    {"target", 0, 6, 2},
    {"undefined", 0, 9, 4096},
    {"user-defined", 0, 4, 4},
};

// tool words
const kwtbl mvdbcmds[9] = {
    {"cmpdb", 0, 5, 104},
    {"dakbkup", 0, 7, 102},
    {"dakcopy", 0, 7, 101},
    {"dakdel", 0, 6, 105},
    {"daklog", 0, 6, 134},
    {"dakrest", 0, 7, 103},
    {"dakstrct", 0, 7, 106},
    {"devorar", 0, 7, 103},
    {"zudoraz", 0, 7, 102},
};

// structure-tool sub-commands
const kwtbl mvstrctcmds[13] = {
    {"add", 0, 3, 112},
    {"addonline", 0, 6, 121},
    {"builddb", 0, 5, 117},
    {"cluster", 0, 5, 116},
    {"create", 0, 5, 107},
    {"dakdel", 0, 6, 105},
    {"list", 0, 4, 109},
    {"rbcreate", 0, 5, 108},
    {"remove", 0, 5, 113},
    {"reorder", 0, 5, 114},
    {"repaire", 0, 5, 115},
    {"statistics", 0, 5, 111},
    {"unlock", 0, 5, 110},
};

// extent kinds of "dakstrct remove"
const kwtbl extTypeOptions[5] = {
    {"ai", 0, 2, 1},
    {"bi", 0, 2, 2},
    {"d", 0, 1, 3},
    {"e", 0, 1, 4},
    {"tl", 0, 2, 5},
};

// compare-tool options
const kwtbl cmpdbOptions[3] = {
    {"-l", 0, 2, 2},
    {"-l2", 0, 3, 3},
    {"-t", 0, 2, 1},
};

}  // namespace dak
