// The warning-suppression list: numbers of warning messages (class %W) that
// are not shown, from -swl's file or msgSetData type 7; text and numbers
// sorted ascending.
#pragma once

#include <string>
#include <vector>

namespace dak {

// Installs the list from comma-separated numbers. Each entry must be digits
// naming a warning message; a bad entry is refused with "The entry %s in
// the warning list is invalid." and -1 (the old list stays). 0 on success.
int setWarningList(const char* text);
// Reads the list from the file `swlFile` ("#" starts a comment), opened
// with the real user's rights and only as a regular file. 0, or -1 when the
// file cannot be opened (17986 when the real user's ids cannot be taken,
// 17102 for no regular file), a read fails (3543), a line holds a NUL byte
// (17923) or an entry is refused;
// on -1 the list stays as it was.
int set_swlparmWarningList(const char* swlFile);
// The list's text ("" when there is none).
const char* getWarningList();
// Start-up: reads `swlFile` when named and sets the suppress-all-warnings
// byte when `suppressAll` is on.
int drinit_wrnlist(const char* swlFile, int suppressAll);
void drfree_wrnlist();
// 1 when `number` is in the list.
int needSuppress(int number);
// Null for a line that is only a comment, else the line cut at its first "#".
char* removeCommentsFrmWrnlist(char* line);
int sesswarninglist_longcmp(const void* a, const void* b);

}  // namespace dak
