// The engine's file-error reporter: each runtime code and system error gives
// its message, fatal or not.
#include <cerrno>
#include <filesystem>
#include <string>

#include "engine/env/dbuserr.h"
#include "engine/storage/dblog.h"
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

// The database log's name is the database's with ".lg": one its 256-byte
// buffer cannot hold ends the process through the reporter (332, the
// buffer's size and the name) before any file is made; one a byte shorter
// is opened. Through the tool, daklog comes here with a log name of 256 to
// 300 bytes (its own limit): the other commands meet the lock file's
// check of the same length first.
TEST(DbUserError, TheLogOpenEndsOnANameItsBufferCannotHold) {
  for (const size_t length : {size_t{255}, size_t{256}, size_t{300}}) {  // with ".lg"
    std::string name;
    daktest::ForkedEnd end = daktest::forkChild([&] {
      sttest::Env env;
      env.echo = true;
      env.db.privDbpub = 1;
      env.db.singleUsr = 1;
      env.db.usrType = 32;  // a utility: may make its log
      // Folders of short names up to the length wanted.
      std::string base = env.dir;
      while (base.size() + 4 + 50 < length) base += "/" + std::string(49, 'f');
      std::filesystem::create_directories(base);
      base += "/" + std::string(length - base.size() - 4, 'd');
      std::printf("NAME %s.lg\n", base.c_str());
      std::fflush(stdout);
      const int rc = dbLogOpen(env.ctx, base.c_str());
      std::printf("RC %d MADE %d\n", rc, std::filesystem::exists(base + ".lg") ? 1 : 0);
    });
    const size_t at = end.out.find("NAME ");
    ASSERT_NE(at, std::string::npos) << end.out;
    name = end.out.substr(at + 5, end.out.find('\n', at) - at - 5);
    ASSERT_EQ(name.size(), length) << end.out;
    if (length < 256) {
      EXPECT_EQ(end.status, 0) << end.out;
      EXPECT_NE(end.out.find("RC 0 MADE 1\n"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("MSG"), std::string::npos) << end.out;
    } else {
      EXPECT_EQ(end.status, 2) << length << "\n" << end.out;
      EXPECT_EQ(end.out.find("RC "), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("MSG 332 |256|" + name + "\n"), std::string::npos) << end.out;
      EXPECT_FALSE(std::filesystem::exists(name));
    }
  }
}

}  // namespace
