#include "corvane/base/random_bytes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using Chunk = std::array<uint8_t, 8>;

Chunk Draw() {
  Chunk c{};
  FillRandom(c.data(), c.size());
  return c;
}

// A byte handed out twice would show as a repeated chunk: the draws cross
// several refills, and the odd sizes put chunks across refill boundaries.
TEST(RandomBytesTest, NothingIsHandedOutTwice) {
  for (size_t size : {size_t{5}, size_t{8}, size_t{13}, size_t{300}}) {
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 400; ++i) {
      std::vector<uint8_t> bytes(size);
      FillRandom(bytes.data(), bytes.size());
      EXPECT_TRUE(seen.insert(bytes).second) << "size " << size << ", draw " << i;
    }
  }
  // A request larger than the buffer is not its contents repeated.
  std::vector<uint8_t> large(1000);
  FillRandom(large.data(), large.size());
  EXPECT_FALSE(std::equal(large.begin(), large.begin() + 256, large.begin() + 256));
}

TEST(RandomBytesTest, ThreadsDrawDifferentBytes) {
  constexpr int kThreads = 4;
  std::vector<Chunk> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] { drawn[t] = Draw(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<Chunk>(drawn.begin(), drawn.end()).size(), size_t{kThreads});
}

TEST(RandomBytesTest, ForkedChildDoesNotRepeatItsParent) {
  (void)Draw();  // the parent's buffer is filled and partly used
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Chunk c = Draw();
    const bool written = ::write(fds[1], c.data(), c.size()) == static_cast<ssize_t>(c.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const Chunk parent = Draw();
  Chunk from_child{};
  EXPECT_EQ(::read(fds[0], from_child.data(), from_child.size()),
            static_cast<ssize_t>(from_child.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, from_child);
}

}  // namespace
}  // namespace corvane
