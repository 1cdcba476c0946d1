// The engine's file-error reporter: each runtime code and system error gives
// its message, fatal or not.
#include <cerrno>
#include <string>

#include "engine/env/dbuserr.h"
#include "../storage/storagetest.h"
#include "support/forked.h"

using namespace dak;

namespace {

struct Case {
  int code;
  int err;
  int fatal;
  int message;     // 0: none
  bool ends;       // the call does not return
  const char* args;  // the message's arguments, "|"-joined
};

TEST(DbUserError, EachCodeItsMessage) {
  const Case cases[] = {
      {DBUT_NAME_TOO_LONG, 0, 0, 332, true, "256|/a/long/name.lk"},
      {DBUT_SEEK_ERROR, 5, 0, 163, true, "256|/a/long/name.lk"},
      {DBUT_SEEKREL_ERROR, 5, 1, 163, true, "256|/a/long/name.lk"},
      {DBUT_GETOFF_ERROR, 5, 1, 0, false, ""},
      {DBUT_READ_ERROR, 5, 0, 290, true, "5|utReadFromFile|256|/a/long/name.lk"},
      {DBUT_WRITE_ERROR, EFBIG, 0, 4162, false, "256|/a/long/name.lk"},
      {DBUT_WRITE_ERROR, EFBIG, 1, 303, true, "256|/a/long/name.lk"},
      {DBUT_WRITE_ERROR, ENOSPC, 0, 4163, false, "256|/a/long/name.lk"},
      {DBUT_WRITE_ERROR, ENOSPC, 1, 291, true, "256|/a/long/name.lk"},
      {DBUT_WRITE_ERROR, EIO, 0, 1676, false, "5|utWriteToFile|256|/a/long/name.lk"},
      {DBUT_WRITE_ERROR, EIO, 1, 290, true, "5|utWriteToFile|256|/a/long/name.lk"},
      {-30099, 5, 1, 0, false, ""},
  };
  for (const Case& c : cases) {
    daktest::ForkedEnd end = daktest::forkChild([&c] {
      sttest::Env env;
      env.echo = true;
      dbUserError(env.ctx, c.code, c.err, c.fatal, {256, "/a/long/name.lk"});
      std::printf("RETURNED\n");
    });
    const std::string what = std::to_string(c.code) + "/" + std::to_string(c.err) + "/" +
                             std::to_string(c.fatal);
    EXPECT_EQ(end.status, c.ends ? 2 : 0) << what << "\n" << end.out;
    EXPECT_EQ(end.out.find("RETURNED") != std::string::npos, !c.ends) << what;
    if (c.message) {
      EXPECT_NE(end.out.find("MSG " + std::to_string(c.message) + " |" + c.args + "\n"),
                std::string::npos)
          << what << "\n" << end.out;
    } else {
      EXPECT_EQ(end.out.find("MSG"), std::string::npos) << what;
    }
  }
}

}  // namespace
