#include "app/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>

namespace tf {
namespace {

// In a child of its own, since the marks stay with the process: it is then
// not dumpable and may write no core, however large the limit was before.
TEST(CoreDumpsDeathTest, ProcessIsNotDumpableAndWritesNoCore) {
  EXPECT_EXIT(
      {
        rlimit before{};
        getrlimit(RLIMIT_CORE, &before);
        before.rlim_cur = before.rlim_max;
        setrlimit(RLIMIT_CORE, &before);
        int code = 0;
        if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) code |= 8;
        if (!KeepSecretsOutOfCores()) code |= 1;
        if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) code |= 2;
        rlimit after{};
        if (getrlimit(RLIMIT_CORE, &after) != 0 || after.rlim_cur != 0 ||
            after.rlim_max != 0) {
          code |= 4;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tf
