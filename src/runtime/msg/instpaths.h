// Installation and search paths: the installation directory (-zduz, DUZ,
// else "/usr/duz"), the database directory (DUZDB), the search path and the
// library path (comma-separated lists), fixed during start-up and read by
// every layer that finds installed files.
//
// Until the process record carries them, the values live in `InstPaths`
// (one per process, `instPaths()`); the routines keep the process-record
// argument so their callers need not change.
#pragma once

#include <string>

namespace dak {

struct globcntxt;

inline constexpr int kDuzMax = 4096;  // bytes of an installation directory
// The installation directory when neither -zduz nor DUZ names one.
inline constexpr const char* kDefaultDuz = "/usr/duz";

struct InstPaths {
  // Inputs set by the start-up before drdpath / drppath run.
  std::string zduz;            // the -zduz value ("" = not given)
  bool baseADESet = false;     // -baseADE was given
  std::string baseADE;         // its value ("" removes the gui/tty entry)

  // Results.
  bool duzSet = false;
  std::string duz;             // installation directory, no trailing "/"
  bool dbdirSet = false;
  std::string dbdir;           // database directory
  bool ppathSet = false;
  std::string ppath;           // search path
  std::string libpath;         // library path
  std::string pAddedToBase_ppath;  // entry the search path gained beyond DAKPATH
};

// The process's paths.
InstPaths* instPaths();

// Sets the installation directory unless set. An invalid value ends the
// process (status 2) with a text ending in "(11001)" or "(11002)".
void drdpath(globcntxt* gc);
// Sets the database directory from DUZDB unless set.
void drdbpath(globcntxt* gc);
// Builds the search path and the library path unless the search path is
// set; `wsys` chooses "gui" (non-zero) or "tty".
void drppath(globcntxt* gc, int wsys);
// Replaces the search path with `text` (":" read as ","), the library path
// appended and repeats removed.
void drsetpath(globcntxt* gc, const char* text);
// Removes repeated entries of a comma-separated list in place, keeping the
// first of each; a trailing "/" makes no difference.
void drpprmdups(char* list);
// Writes ":" and the installation directory, then "/" and `name` when given;
// returns the new end. REQUIRES room for the text and its terminator.
char* addpath(globcntxt* gc, char* out, const char* name);
// Writes ":" and `dir`; returns the new end.
char* addlibpath(char* out, const char* dir);

// The library-file scan of drppath: the files of the installation's gui/tty
// directory (or the base directory) that the library test accepts and that
// the DAKPATH does not name yet join the search path behind that directory.
// The library test is the absent procedure-library feature, which accepts
// no file, so the scan adds nothing unless the test is replaced.
using DrLibTest = int (*)(const char* path);
// The library test (tests may replace it; null restores the absent one).
void drppathSetLibTest(DrLibTest test);
// 1 when `path` is an entry of `dakpath` (entries separated by ":" or ",",
// compared as paths: one trailing "/" makes no difference), else 0.
int drppathFindDUZ(const char* dakpath, const char* path);
// 1 when the library test accepts the file `name` of `dir`, else 0.
int drppathFindLib(const char* dir, const char* name);
// Lists `dir` (regular files, in name order) and appends ":" and the path of
// every file that drppathFindLib accepts and drppathFindDUZ does not find
// on `dakpath` (null: unset) to `out`. Returns the number of entries added;
// a directory that cannot be read adds none.
int drppathAddLibs(std::string& out, const char* dir, const char* dakpath);

}  // namespace dak
