// The master block (`MSTRBLK`): block 1 of the schema area's first extent
// (the file the control block's d1PathName names). The record is the first
// 688 bytes of that block, native byte order; the rest of the block is zero.
// Times are 32-bit seconds since 1970. A block read from disk is viewed
// through this record as it is, so every field sits at its disk offset.
//
// OFFSET SIZE MEANING
//    0   16  block header (Type I, block type 1; blkhdr_format.h)
//   16    2  mb_dbvers: bits 0-8 format version 150, bits 9-15 block size
//   18    2  reserved
//   20    4  mb_dbMinorVers             24  4  mb_clientMinorVers
//   28    2  mb_dbstate (DBOPEN ... DBIXRPR)
//   30    2  mb_cfilnum                 32  2  mb_tainted (ARGFORCE ...)
//   34    2  mb_flags (0x100: an add of extents is under way)
//   36    1  reserved                   37  1  mb_SaveKeyEvents
//   38    1  mb_largeFilesEnabled       39  1  mb_XAsupportEnabled
//   40    4  mb_areaHWM                 44  4  mb_lasttask
//   48   16  mb_replai (aibegin, ainew, aigennbr, aiopen)
//   64    4  mb_repllstmod              68  4  mb_replupdctr
//   72    8  mb_tlwrtloc64              80  4  mb_aiSequence
//   84    4  not used here
//   88   16  mb_ai (aibegin, ainew, aigennbr, aiopen)
//  104    4  mb_lstmod                 108  4  mb_aiwrtloc
//  112    4  mb_aictr                  116  1  mb_aiflgs (0x1 MBAIAUDIT)
//  117    1  mb_wrd                    118  2  mb_wdcrc
//  120    4  mb_biopen                 124  4  mb_biprev
//  128    4  mb_rltime                 132  2  mb_rlclsize (units of 16384)
//  134    2  mb_bhvolno                136  1  mb_aisync
//  137    1  mb_chgd                   138  1  mb_bistate (19 BITRUNC, 20 BIEXIST)
//  139    1  mb_langok                 140  1  br_language
//  141    1  br_usrfl                  142  2  mb_aiseq
//  144    2  mb_buovl                  146  2  mb_buseq
//  148    4  mb_crdate                 152  4  mb_oprdate
//  156    4  mb_oppdate (strictly increasing)
//  160    4  mb_fbdate                 164  4  mb_ibdate
//  168    4  mb_ibseq                  172  2  mb_dbcnt     174  2  mb_bicnt
//  176    8  mb_stamp (schema time stamp)   184  4  not used here
//  188   12  mb_nicknm (text)
//  200    1  mb_lightai  201 1 mb_crd  202 1 mb_replEnabled  203 1 mb_pdrEnabled
//  204    4  mb_replRET                208  4  reserved
//  212    4  mb_tlwrtloc               216  4  mb_tlwrtoffset
//  220    8  mb_aiwrtloc64
//  228    2  mb_biblksize              230  2  mb_aiblksize
//  232    4  mb_maxArgnclts            236  8  mb_txnSequence
//  244    8  mb_lastLogOpSeq
//  252    8  mb_fmaDBContent (feature bitmap)
//  260    8  mb_fmaDBEnabled (feature bitmap)
//  268    1  mb_rlAgeFloorDone         269  3  not used here
//  272    4  mb_biReopenOffset         276  8  mb_biReopenBlock
//  284    4  mb_encPolicyArea (0: not encrypted)
//  288   22  mb_biEncId (text)         310 22  mb_aiEncId (text)
//  332    8  mb_redoFloorBlock         340  4  mb_redoFloorCtr
//  344   16  reserved (4 x 32-bit)
//  360  256  mb_spathnm (text)
//  616    2  mb_aicnt                  618  2  mb_aibusy_extent
//  620    4  mb_seqblk                 624  4  mb_dbrecid
//  628    4  mb_shutdown               632  4  mb_timestamp
//  636    4  mb_shmid                  640  4  mb_semid
//  644    4  mb_objectRoot             648  4  mb_replFlags
//  652    4  mb_dsrCRAISeq             656  8  mb_dsrCRLoc
//  664    4  mb_dsrCROffset            668  4  mb_dsrRCBlock
//  672    8  mb_objSerialNum
//  680    2  mb_fmaEnabledCRC          682  2  mb_fmaContentCRC
//  684    2  mb_maxcluster             686  2  mb_clustEnabled
//
// Several 64-bit fields sit at offsets that are not multiples of 8, so the
// record is packed: read and assign its fields by value, never bind a
// reference or pointer to one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct mbAiDates {
  uint32_t aibegin;   // time
  uint32_t ainew;     // time
  uint32_t aigennbr;
  uint32_t aiopen;    // time
};

struct __attribute__((packed)) MSTRBLK {
  uint8_t mb_hdr[16];           // block header
  uint16_t mb_dbvers;
  uint16_t mb_reserved18;
  int32_t mb_dbMinorVers;
  int32_t mb_clientMinorVers;
  uint16_t mb_dbstate;
  uint16_t mb_cfilnum;
  uint16_t mb_tainted;
  uint16_t mb_flags;
  uint8_t mb_reserved36;
  uint8_t mb_SaveKeyEvents;
  uint8_t mb_largeFilesEnabled;
  uint8_t mb_XAsupportEnabled;
  uint32_t mb_areaHWM;
  uint32_t mb_lasttask;
  mbAiDates mb_replai;
  uint32_t mb_repllstmod;
  uint32_t mb_replupdctr;
  int64_t mb_tlwrtloc64;
  uint32_t mb_aiSequence;
  uint8_t mb_unused84[4];
  mbAiDates mb_ai;
  uint32_t mb_lstmod;
  uint32_t mb_aiwrtloc;
  uint32_t mb_aictr;
  uint8_t mb_aiflgs;
  uint8_t mb_wrd;
  uint16_t mb_wdcrc;
  uint32_t mb_biopen;
  uint32_t mb_biprev;
  uint32_t mb_rltime;
  uint16_t mb_rlclsize;
  uint16_t mb_bhvolno;
  uint8_t mb_aisync;
  uint8_t mb_chgd;
  uint8_t mb_bistate;
  uint8_t mb_langok;
  uint8_t br_language;
  uint8_t br_usrfl;
  uint16_t mb_aiseq;
  uint16_t mb_buovl;
  uint16_t mb_buseq;
  uint32_t mb_crdate;
  uint32_t mb_oprdate;
  uint32_t mb_oppdate;
  uint32_t mb_fbdate;
  uint32_t mb_ibdate;
  uint32_t mb_ibseq;
  uint16_t mb_dbcnt;
  uint16_t mb_bicnt;
  uint8_t mb_stamp[8];
  uint8_t mb_unused184[4];
  char mb_nicknm[12];
  uint8_t mb_lightai;
  uint8_t mb_crd;
  uint8_t mb_replEnabled;
  uint8_t mb_pdrEnabled;
  uint32_t mb_replRET;
  uint32_t mb_reserved208;
  uint32_t mb_tlwrtloc;
  uint32_t mb_tlwrtoffset;
  int64_t mb_aiwrtloc64;
  uint16_t mb_biblksize;
  uint16_t mb_aiblksize;
  uint32_t mb_maxArgnclts;
  int64_t mb_txnSequence;
  int64_t mb_lastLogOpSeq;
  uint64_t mb_fmaDBContent;
  uint64_t mb_fmaDBEnabled;
  uint8_t mb_rlAgeFloorDone;
  uint8_t mb_unused269[3];
  uint32_t mb_biReopenOffset;
  int64_t mb_biReopenBlock;
  uint32_t mb_encPolicyArea;
  char mb_biEncId[22];
  char mb_aiEncId[22];
  // Where the redo of a crash recovery began (the first block of that
  // cluster and the counter of its use), recorded before the redo writes a
  // block and cleared once what it redid is on disk: a recovery cut short
  // may have left blocks older than their notes of that cluster on (a
  // cluster made again from its note), so the next one must not start
  // later. Counter 0: none recorded.
  int64_t mb_redoFloorBlock;
  int32_t mb_redoFloorCtr;
  uint32_t mb_reserved344[4];
  char mb_spathnm[256];
  uint16_t mb_aicnt;
  uint16_t mb_aibusy_extent;
  uint32_t mb_seqblk;
  int32_t mb_dbrecid;
  uint32_t mb_shutdown;
  uint32_t mb_timestamp;
  int32_t mb_shmid;
  int32_t mb_semid;
  uint32_t mb_objectRoot;
  uint32_t mb_replFlags;
  uint32_t mb_dsrCRAISeq;
  int64_t mb_dsrCRLoc;
  uint32_t mb_dsrCROffset;
  uint32_t mb_dsrRCBlock;
  int64_t mb_objSerialNum;
  uint16_t mb_fmaEnabledCRC;
  uint16_t mb_fmaContentCRC;
  uint16_t mb_maxcluster;
  uint16_t mb_clustEnabled;
};

inline constexpr size_t MSTRBLK_SIZE = 688;
static_assert(sizeof(MSTRBLK) == MSTRBLK_SIZE);
static_assert(offsetof(MSTRBLK, mb_dbvers) == 16);
static_assert(offsetof(MSTRBLK, mb_dbMinorVers) == 20);
static_assert(offsetof(MSTRBLK, mb_clientMinorVers) == 24);
static_assert(offsetof(MSTRBLK, mb_dbstate) == 28);
static_assert(offsetof(MSTRBLK, mb_cfilnum) == 30);
static_assert(offsetof(MSTRBLK, mb_tainted) == 32);
static_assert(offsetof(MSTRBLK, mb_flags) == 34);
static_assert(offsetof(MSTRBLK, mb_SaveKeyEvents) == 37);
static_assert(offsetof(MSTRBLK, mb_largeFilesEnabled) == 38);
static_assert(offsetof(MSTRBLK, mb_XAsupportEnabled) == 39);
static_assert(offsetof(MSTRBLK, mb_areaHWM) == 40);
static_assert(offsetof(MSTRBLK, mb_lasttask) == 44);
static_assert(offsetof(MSTRBLK, mb_replai) == 48);
static_assert(offsetof(MSTRBLK, mb_repllstmod) == 64);
static_assert(offsetof(MSTRBLK, mb_replupdctr) == 68);
static_assert(offsetof(MSTRBLK, mb_tlwrtloc64) == 72);
static_assert(offsetof(MSTRBLK, mb_aiSequence) == 80);
static_assert(offsetof(MSTRBLK, mb_ai) == 88);
static_assert(offsetof(MSTRBLK, mb_lstmod) == 104);
static_assert(offsetof(MSTRBLK, mb_aiwrtloc) == 108);
static_assert(offsetof(MSTRBLK, mb_aictr) == 112);
static_assert(offsetof(MSTRBLK, mb_aiflgs) == 116);
static_assert(offsetof(MSTRBLK, mb_wrd) == 117);
static_assert(offsetof(MSTRBLK, mb_wdcrc) == 118);
static_assert(offsetof(MSTRBLK, mb_biopen) == 120);
static_assert(offsetof(MSTRBLK, mb_biprev) == 124);
static_assert(offsetof(MSTRBLK, mb_rltime) == 128);
static_assert(offsetof(MSTRBLK, mb_rlclsize) == 132);
static_assert(offsetof(MSTRBLK, mb_bhvolno) == 134);
static_assert(offsetof(MSTRBLK, mb_aisync) == 136);
static_assert(offsetof(MSTRBLK, mb_chgd) == 137);
static_assert(offsetof(MSTRBLK, mb_bistate) == 138);
static_assert(offsetof(MSTRBLK, mb_langok) == 139);
static_assert(offsetof(MSTRBLK, br_language) == 140);
static_assert(offsetof(MSTRBLK, br_usrfl) == 141);
static_assert(offsetof(MSTRBLK, mb_aiseq) == 142);
static_assert(offsetof(MSTRBLK, mb_buovl) == 144);
static_assert(offsetof(MSTRBLK, mb_buseq) == 146);
static_assert(offsetof(MSTRBLK, mb_crdate) == 148);
static_assert(offsetof(MSTRBLK, mb_oprdate) == 152);
static_assert(offsetof(MSTRBLK, mb_oppdate) == 156);
static_assert(offsetof(MSTRBLK, mb_fbdate) == 160);
static_assert(offsetof(MSTRBLK, mb_ibdate) == 164);
static_assert(offsetof(MSTRBLK, mb_ibseq) == 168);
static_assert(offsetof(MSTRBLK, mb_dbcnt) == 172);
static_assert(offsetof(MSTRBLK, mb_bicnt) == 174);
static_assert(offsetof(MSTRBLK, mb_stamp) == 176);
static_assert(offsetof(MSTRBLK, mb_nicknm) == 188);
static_assert(offsetof(MSTRBLK, mb_lightai) == 200);
static_assert(offsetof(MSTRBLK, mb_crd) == 201);
static_assert(offsetof(MSTRBLK, mb_replEnabled) == 202);
static_assert(offsetof(MSTRBLK, mb_pdrEnabled) == 203);
static_assert(offsetof(MSTRBLK, mb_replRET) == 204);
static_assert(offsetof(MSTRBLK, mb_tlwrtloc) == 212);
static_assert(offsetof(MSTRBLK, mb_tlwrtoffset) == 216);
static_assert(offsetof(MSTRBLK, mb_aiwrtloc64) == 220);
static_assert(offsetof(MSTRBLK, mb_biblksize) == 228);
static_assert(offsetof(MSTRBLK, mb_aiblksize) == 230);
static_assert(offsetof(MSTRBLK, mb_maxArgnclts) == 232);
static_assert(offsetof(MSTRBLK, mb_txnSequence) == 236);
static_assert(offsetof(MSTRBLK, mb_lastLogOpSeq) == 244);
static_assert(offsetof(MSTRBLK, mb_fmaDBContent) == 252);
static_assert(offsetof(MSTRBLK, mb_fmaDBEnabled) == 260);
static_assert(offsetof(MSTRBLK, mb_rlAgeFloorDone) == 268);
static_assert(offsetof(MSTRBLK, mb_biReopenOffset) == 272);
static_assert(offsetof(MSTRBLK, mb_biReopenBlock) == 276);
static_assert(offsetof(MSTRBLK, mb_encPolicyArea) == 284);
static_assert(offsetof(MSTRBLK, mb_biEncId) == 288);
static_assert(offsetof(MSTRBLK, mb_aiEncId) == 310);
static_assert(offsetof(MSTRBLK, mb_redoFloorBlock) == 332);
static_assert(offsetof(MSTRBLK, mb_redoFloorCtr) == 340);
static_assert(offsetof(MSTRBLK, mb_reserved344) == 344);
static_assert(offsetof(MSTRBLK, mb_spathnm) == 360);
static_assert(offsetof(MSTRBLK, mb_aicnt) == 616);
static_assert(offsetof(MSTRBLK, mb_aibusy_extent) == 618);
static_assert(offsetof(MSTRBLK, mb_seqblk) == 620);
static_assert(offsetof(MSTRBLK, mb_dbrecid) == 624);
static_assert(offsetof(MSTRBLK, mb_shutdown) == 628);
static_assert(offsetof(MSTRBLK, mb_timestamp) == 632);
static_assert(offsetof(MSTRBLK, mb_shmid) == 636);
static_assert(offsetof(MSTRBLK, mb_semid) == 640);
static_assert(offsetof(MSTRBLK, mb_objectRoot) == 644);
static_assert(offsetof(MSTRBLK, mb_replFlags) == 648);
static_assert(offsetof(MSTRBLK, mb_dsrCRAISeq) == 652);
static_assert(offsetof(MSTRBLK, mb_dsrCRLoc) == 656);
static_assert(offsetof(MSTRBLK, mb_dsrCROffset) == 664);
static_assert(offsetof(MSTRBLK, mb_dsrRCBlock) == 668);
static_assert(offsetof(MSTRBLK, mb_objSerialNum) == 672);
static_assert(offsetof(MSTRBLK, mb_fmaEnabledCRC) == 680);
static_assert(offsetof(MSTRBLK, mb_fmaContentCRC) == 682);
static_assert(offsetof(MSTRBLK, mb_maxcluster) == 684);
static_assert(offsetof(MSTRBLK, mb_clustEnabled) == 686);

// Whether feature `id` (0 to 63) is enabled in the master block's bitmap;
// any other id names no feature (a shift by it would be undefined).
inline bool mbFeatureEnabled(const MSTRBLK* mb, int32_t id) {
  return mb && id >= 0 && id < 64 && (mb->mb_fmaDBEnabled >> id & 1) != 0;
}

// mb_dbvers / dbVersion: the format version in bits 0-8, the block size in
// bits 9-15.
inline constexpr uint16_t DBVERSION = 150;
inline constexpr uint16_t DBVERSION_MASK = 0x1ff;
inline constexpr uint16_t DBBLKSIZE_MASK = 0xfe00;

// mb_dbstate bits.
inline constexpr uint16_t DBOPEN = 0x1;
inline constexpr uint16_t DBCLOSED = 0x2;
inline constexpr uint16_t DBRECOV = 0x4;
inline constexpr uint16_t DBRESTORE = 0x8;
inline constexpr uint16_t DBVOID = 0x10;
inline constexpr uint16_t DBIXRPR = 0x800;

// mb_tainted bits used here.
inline constexpr uint16_t DBIXBUILD = 0x20;

// mb_flags bits used here.
inline constexpr uint16_t MBFLAG_ADD_UNDERWAY = 0x100;

// mb_bistate values.
inline constexpr uint8_t BITRUNC = 19;  // before-image log truncated
inline constexpr uint8_t BIEXIST = 20;  // a live before-image log exists

// Log block sizes that bkFixMasterBlock gives a master block without them.
inline constexpr uint16_t MB_DEFAULT_LOG_BLKSIZE = 1024;
inline constexpr uint16_t MB_DEFAULT_RLCLSIZE = 1;

}  // namespace dak
