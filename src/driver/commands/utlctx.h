// The utility context `dbutlctx`: what one administrative command is, as the
// command-word parser (driver/commands/cmdparse.h) and the tool-form parsers
// (driver/commands/toolparse.h) leave it for the dispatcher and the command
// functions. One context belongs to each database control block; the engine
// context keeps a copy of it.
//
// Contract:
//   - a fresh context has commandCode -1, number -1 and cipher 255, every
//     text absent and every other field 0 (`dbutlctx` default-constructs to
//     exactly that);
//   - commandCode: -1 before any word, the code of the first command word
//     (or the tool code) after it, 0 once a word was refused;
//   - tableCode: the final row of the command table (driver/commands/cmdtable.h); 0
//     when no valid command was formed;
//   - text fields are owned copies; "absent" (null) and "empty" differ.
// The numeric fields that some commands keep in place of a text operand are
// fields of their own here (named after their use), never a reinterpretation
// of a text field's storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dak {

struct aaMessageArea;  // security/aa.h

// An owned text of the context: absent (get() is null) or a copy.
class UtText {
 public:
  UtText() = default;
  const char* get() const { return has_ ? s_.c_str() : nullptr; }
  bool has() const { return has_; }
  std::string_view view() const { return s_; }
  void set(std::string_view t) {
    s_.assign(t.data(), t.size());
    has_ = true;
  }
  void reset() {
    s_.clear();
    s_.shrink_to_fit();
    has_ = false;
  }

 private:
  std::string s_;
  bool has_ = false;
};

// Longest index selection kept in indexList (its buffer is 301 bytes).
inline constexpr size_t kIndexListMax = 300;

// Aimage buffer modes.
inline constexpr int32_t kAiBuffered = 1;
inline constexpr int32_t kAiUnbuffered = 2;

// Cluster actions of the structure tool.
inline constexpr int32_t kClusterEnable = 0;
inline constexpr int32_t kClusterDisable = 1;
inline constexpr int32_t kClusterNone = 2;
inline constexpr int32_t kClusterClear = 3;
inline constexpr int32_t kClusterSet = 4;

struct dbutlctx {
  UtText databaseName;  // copy of the block's database name
  UtText operand1;      // truncate-areas area, aimage empty file, audit area, analysis list
  UtText indexList;     // at most kIndexListMax characters
  int32_t number = -1;  // bigrow count, 2phase transaction, word-rules number; -1 not given
  UtText aiFilePath;    // "-a" value, copied in with the engine context
  int32_t commandCode = -1;  // first word's code (tool code); 0 after a refusal
  int32_t tableCode = 0;     // final command-table row
  int32_t qualifier = 0;     // qualifier code, or OR of qualifier bits
  int32_t wordCount = 0;     // positional operand words consumed
  int32_t argCount = 0;      // the process's command line
  char** argVector = nullptr;
  UtText commandName;  // the first command word as typed
  UtText commandWord;  // the first command word again (epolicy: its first selection)
  UtText operand3, operand4, operand5, operand6, operand7, operand8;
  int32_t delay = 0;         // epolicy: the delay option value
  uint8_t opened = 0;        // a database was opened by the dispatcher
  void* securityContext = nullptr;  // user-security context (not owned)
  // The message area the security layer reports through; aaInitialize sets
  // it, the dispatcher puts its own back before logout (not owned).
  aaMessageArea* securityMessages = nullptr;
  uint16_t cipher = 255;     // "-Cipher" value, 255 none
  uint8_t passPhraseFlag = 0;  // a tool parser saw "-Passphrase"
  int32_t accessClass = 0;   // the command row's access class

  // Numeric fields kept beside the texts.
  int16_t biscanCheck = 0;     // biscan "check" given
  int16_t biscanDisplay = 0;   // biscan "display" given
  int32_t aiExtentNumber = 0;  // aimage empty / aimage query extent number
  int32_t selectionBits = 0;   // roll forward and epolicy accumulated bits
  int32_t rfEndTime = 0;       // roll forward endtime (seconds of the epoch)
  int32_t aiQuerySelection = 0;  // aimage query: what is asked (queryOptions)
  int16_t epolicySubCommand = 0;     // epolicySubOptions code
  int16_t epolicyLastSelection = 0;  // P: code of the last selection word
  int32_t rfEndTrans = 0;        // roll forward endtrans
  int32_t aiQuerySequence = 0;   // aimage query "sequence" value
  int32_t aiQuerySearch = 0;     // aimage query: the searchOptions code
  int32_t idxcompactUtil = 0;    // idxcompact utilisation (50..100)
  int32_t wbreakCalc = 0;        // wbreak-compiler "calc": 128
  uint8_t auditDeactivate = 0;   // enableauditing deactivateidx
  uint8_t aiQueryBy = 0;         // aimage query: "by" seen
  uint8_t rcodekeyResult = 0;    // rcodekey re-keyed a file
  uint8_t rcodekeyUnavailable = 0;  // a file was refused because re-keying is not available
  int16_t idxactRecs = 0;        // idxactivate "recs" count
  int16_t idxactRefresh = 0;     // idxactivate "refresh" count
  int32_t aiBufferMode = 0;      // kAiBuffered / kAiUnbuffered
  int32_t toolOptions = 0;       // tool form: the tool's option bits
  int16_t aiOffOptions = 0;      // aimage aioff: aioffOptions bits
  uint8_t aiVerbose = 0;         // aimage verbose
  int16_t aiBlockdumpNumber = 0; // aimage blockdump number
  int32_t aiarchiverInterval = 0;  // aiarchiver setinterval
  // Tool form: the mode word of copy (4 ask, 1 never, 2 overwrite, +8 new
  // instance), compare (1 -t, 2 -l, 3 -l2) and the log tool (bit 1 online).
  int32_t toolMode = 0;
  // Structure tool.
  int32_t clusterAction = 0;   // kCluster*
  uint8_t extentKind = 0;      // extTypeOptions code of "remove"
  uint8_t clusterUpdate = 0;   // the change is followed by the cluster operation
  uint8_t clusterCommand = 0;  // the cluster sub-command
  uint8_t unlockExtents = 0;   // unlock "-extents"
  uint8_t validate = 0;        // "-validate"
  int16_t threads = 0;         // "-threads"
  uint8_t silent = 0;          // delete without messages
  int16_t maxAreas = 0;        // "-maxAreas"
};

// Stores a copy of `text` into `*field`; a null text stores nothing.
void save_name(UtText* field, const char* text);
// Frees a copy made by save_name (an absent one is ignored).
void free_name(UtText* field);

// What freeing an engine context's copy of the utility context takes with
// it (see dbusFreeUtilCtx).
enum class UtilCtxRelease {
  None,            // nothing was there
  Context,         // the context alone
  EngineContext,   // the engine context too: the command owns it
  EngineAndStore,  // and the control block's storage-manager context pointer
};

// Which release a context's command needs: the commands that run without a
// database and own their engine context release it with the context.
UtilCtxRelease dbusUtilCtxRelease(const dbutlctx& u);

// Frees the engine context's copy `u` (null: nothing) and says what else the
// caller that owns the engine context must release.
UtilCtxRelease dbusFreeUtilCtx(dbutlctx*& u);

}  // namespace dak
