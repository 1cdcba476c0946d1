// The open-file name registry against a model: whatever the order of opens,
// closes and descriptors reused without a close seen, the name given for a
// descriptor is the last one registered for it, and none is given for one
// removed. At most 100 descriptors are named at once; a descriptor already
// named may always take a new name.
#include "runtime/msg/fileid.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace dak {
namespace {

void expectAsModel(const std::map<int, std::string>& model, int maxFd, const std::string& when) {
  for (int fd = -1; fd <= maxFd; ++fd) {
    const char* got = drFileIDGetName(fd);
    const auto it = model.find(fd);
    if (it == model.end()) {
      EXPECT_EQ(got, nullptr) << when << ": fd " << fd << " named " << got;
    } else {
      ASSERT_NE(got, nullptr) << when << ": fd " << fd << " lost its name";
      EXPECT_EQ(std::string(got), it->second) << when << ": fd " << fd;
    }
  }
}

void registerModel(std::map<int, std::string>& model, int fd, const std::string& name) {
  if (model.count(fd) || model.size() < 100) model[fd] = name;
}

TEST(FileIdRegistry, ANameGivenAgainReplacesTheOldOneWithoutUsingASlot) {
  drFileIDTable(FILEID_RESET, 0, nullptr);
  std::map<int, std::string> model;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "/db/log." + std::to_string(i);
    drFileIDTable(FILEID_REGISTER, 5, name.c_str());
    registerModel(model, 5, name);
  }
  drFileIDTable(FILEID_REGISTER, 6, "/db/six");
  registerModel(model, 6, "/db/six");
  expectAsModel(model, 10, "after renaming one descriptor 300 times");
}

TEST(FileIdRegistry, AFullTableWithFreedSlotsKeepsOneEntryADescriptor) {
  drFileIDTable(FILEID_RESET, 0, nullptr);
  std::map<int, std::string> model;
  for (int fd = 3; fd < 103; ++fd) {
    const std::string name = "f" + std::to_string(fd);
    drFileIDTable(FILEID_REGISTER, fd, name.c_str());
    registerModel(model, fd, name);
  }
  for (int fd : {10, 50, 60}) {
    drFileIDTable(FILEID_REMOVE, fd, nullptr);
    model.erase(fd);
  }
  // A live descriptor named again, and a freed one reused.
  for (int fd : {20, 60}) {
    const std::string name = "again" + std::to_string(fd);
    drFileIDTable(FILEID_REGISTER, fd, name.c_str());
    registerModel(model, fd, name);
  }
  expectAsModel(model, 110, "full table");
  drFileIDTable(FILEID_REMOVE, 20, nullptr);
  model.erase(20);
  expectAsModel(model, 110, "full table, 20 removed");
}

TEST(FileIdRegistry, RandomOpensClosesAndReusesFollowTheModel) {
  std::mt19937 rng(38);
  for (int round = 0; round < 20; ++round) {
    drFileIDTable(FILEID_RESET, 0, nullptr);
    std::map<int, std::string> model;
    const int span = round % 2 ? 130 : 60;
    for (int step = 0; step < 3000; ++step) {
      const int fd = static_cast<int>(rng() % span);
      if (rng() % 3 == 0) {
        drFileIDTable(FILEID_REMOVE, fd, nullptr);
        model.erase(fd);
      } else {
        const std::string name = "n" + std::to_string(step);
        drFileIDTable(FILEID_REGISTER, fd, name.c_str());
        registerModel(model, fd, name);
      }
      if (step % 97 == 0) {
        expectAsModel(model, span, "round " + std::to_string(round) + " step " + std::to_string(step));
        if (::testing::Test::HasFailure()) return;
      }
    }
    expectAsModel(model, span, "round " + std::to_string(round) + " end");
    if (::testing::Test::HasFailure()) return;
  }
  drFileIDTable(FILEID_RESET, 0, nullptr);
}

}  // namespace
}  // namespace dak
