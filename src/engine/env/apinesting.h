// The raise of a context's API nesting count (tag 64) around engine work
// that is not inside an entry bracket of its own.
#pragma once

#include "engine/env/dbcontext.h"

namespace dak {

// Raises the count for its lifetime: a fatal end that unwinds to an entry
// bracket lowers it on the way, so the count never says a call is under
// way after it has ended. Null: nothing.
class dbApiNesting {
 public:
  explicit dbApiNesting(dbcontext* db) : db_(db) {
    if (db_) ++db_->apiNesting;
  }
  ~dbApiNesting() {
    if (db_) --db_->apiNesting;
  }
  dbApiNesting(const dbApiNesting&) = delete;
  dbApiNesting& operator=(const dbApiNesting&) = delete;

 private:
  dbcontext* db_;
};

}  // namespace dak
