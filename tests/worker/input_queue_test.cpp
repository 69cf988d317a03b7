// The queue in front of a worker's standard input, over a real non-blocking pipe whose reader
// the test plays: lines wait whole and in order, go on when the reader takes some, and fail the
// input at the time bound, at the size bound and when the reader has gone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "src/worker/input_queue.hpp"

namespace tarvek::worker {
namespace {

using namespace std::chrono_literals;

struct PipeEnds {
  platform::Pipe writer;
  int reader = -1;

  PipeEnds() {
    ::signal(SIGPIPE, SIG_IGN);  // as the agent does once it starts a child
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    writer = platform::Pipe(fds[1]);
    reader = fds[0];
  }
  ~PipeEnds() { close_reader(); }
  void close_reader() {
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
  // Everything the pipe holds now.
  std::string take() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::string line_of(char c, std::size_t n) { return std::string(n, c) + "\n"; }

TEST(InputQueue, LinesThatFindNoRoomWaitWholeAndInOrder) {
  PipeEnds p;
  InputQueue q(30s);
  const std::string big = line_of('a', 200'000), small = line_of('b', 10), last = line_of('c', 70'000);
  ASSERT_TRUE(q.write(p.writer, small));
  EXPECT_FALSE(q.waiting());  // room: written at once
  EXPECT_EQ(q.written(), small.size());
  ASSERT_TRUE(q.write(p.writer, big));
  const std::uint64_t big_end = q.handed();
  ASSERT_TRUE(q.write(p.writer, small));
  ASSERT_TRUE(q.write(p.writer, last));
  EXPECT_TRUE(q.waiting());
  EXPECT_LT(q.written(), big_end);

  std::string got = p.take();
  for (int rounds = 0; q.waiting() && rounds < 1000; ++rounds) {
    ASSERT_TRUE(q.flush(p.writer));
    got += p.take();
  }
  EXPECT_FALSE(q.waiting());
  EXPECT_EQ(q.written(), q.handed());
  EXPECT_TRUE(got == small + big + small + last) << "the bytes came out of order or torn";
  // Nothing waits: the next line goes straight through again.
  ASSERT_TRUE(q.write(p.writer, small));
  EXPECT_EQ(p.take(), small);
}

TEST(InputQueue, AWriteThatCannotCompleteClosesTheInputForGood) {
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    std::size_t capacity;
    bool reader_gone;
    std::chrono::milliseconds wait;  // before the next call
  } cases[] = {
      {"not read within its bound", 100ms, INPUT_QUEUE_LIMIT, false, 150ms},
      {"more than may wait", 30s, 50'000, false, 0ms},
      {"the reader has gone", 30s, INPUT_QUEUE_LIMIT, true, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEnds p;
    InputQueue q(c.limit, c.capacity);
    ASSERT_TRUE(q.write(p.writer, line_of('a', 90'000)));  // fills the pipe, the rest waits
    EXPECT_TRUE(q.waiting());
    if (c.reader_gone) p.close_reader();
    std::this_thread::sleep_for(c.wait);
    EXPECT_FALSE(q.write(p.writer, line_of('b', 50'000)));
    EXPECT_FALSE(p.writer.is_open());
    EXPECT_FALSE(q.waiting());
    EXPECT_LT(q.written(), 90'001u);  // the lines that failed never reached the pipe whole
    EXPECT_FALSE(q.flush(p.writer));
    EXPECT_FALSE(q.write(p.writer, line_of('c', 1)));
  }
}

TEST(InputQueue, AReaderThatTakesSomeWithinTheBoundKeepsTheInput) {
  PipeEnds p;
  InputQueue q(300ms);
  ASSERT_TRUE(q.write(p.writer, line_of('a', 100'000)));
  ASSERT_TRUE(q.waiting());
  (void)p.take();
  ASSERT_TRUE(q.flush(p.writer));
  (void)p.take();
  ASSERT_TRUE(q.flush(p.writer));
  EXPECT_FALSE(q.waiting());
  std::this_thread::sleep_for(350ms);  // past the bound, with nothing waiting
  EXPECT_TRUE(q.flush(p.writer));
  EXPECT_TRUE(q.write(p.writer, line_of('b', 10)));
  EXPECT_TRUE(p.writer.is_open());
}

}  // namespace
}  // namespace tarvek::worker
