// The Windows parent's decision on a busy worker (worker_watch.h), checked
// here directly: under Wine, which runs the Windows build's tests, another
// process's processor time stays at what it was when it started, so no
// document can show the processor time bound being kept there.

#include "image/sys/worker_watch.h"

#include <gtest/gtest.h>

namespace iconmill {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct watch_case {
  const char* name;
  worker_use use;
  child_outcome::kind_t want;
};

void PrintTo(const watch_case& c, std::ostream* os) { *os << c.name; }

constexpr child_limits limits{30, uint64_t{512} << 20, uint64_t{4} << 30, 60};
constexpr uint64_t mib = 1 << 20;

class WorkerWatch : public ::testing::TestWithParam<watch_case> {};

TEST_P(WorkerWatch, StopsAtTheFirstBoundOverstepped) {
  EXPECT_EQ(overstepped(GetParam().use, limits), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerWatch,
    ::testing::Values(
        watch_case{"WithinAll", {seconds(29), 511 * mib, seconds(59)}, child_outcome::finished},
        watch_case{
            "AtEachBoundExactly", {seconds(30), 512 * mib, seconds(60)}, child_outcome::finished},
        watch_case{"ResidentOver", {seconds(1), 512 * mib + 1, seconds(1)}, child_outcome::memory},
        watch_case{"ProcessorTimeOver",
                   {seconds(30) + milliseconds(1), mib, seconds(31)},
                   child_outcome::cpu_time},
        // Threads of a library spend processor time faster than the clock.
        watch_case{"ProcessorTimeOverBeforeTheWallTime",
                   {seconds(31), mib, seconds(8)},
                   child_outcome::cpu_time},
        watch_case{
            "WallTimeOverWhileWaiting", {seconds(2), mib, seconds(61)}, child_outcome::wall_time},
        watch_case{
            "MemoryBeforeTime", {seconds(40), 600 * mib, seconds(70)}, child_outcome::memory}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace iconmill
