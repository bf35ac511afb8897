// Reading a request body in the platform seam: whole bodies up to the limit, and a body past it
// stopped there, with memory bounded by the limit whatever the sender keeps sending.
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "framework/gtk/gtk.body.hpp"

namespace lumora {
namespace {

using framework::gtk::read_request_body;
using framework::gtk::RequestBody;

constexpr std::size_t MiB = std::size_t{1} << 20;

// Runs one read on a main context of its own until `done` is called.
RequestBody read_all(GInputStream* source, std::size_t limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<RequestBody> result;
  read_request_body(source, limit, [&](RequestBody body) { result = std::move(body); });
  while (!result) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(*result);
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return bytes;
}

TEST(RequestBody, ReadsWholeBodiesUpToTheLimitAndStopsAtOneBytePast) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t limit;
    bool over;
  } cases[] = {
      {"empty", 0, 16, false},
      {"empty, no body allowed", 0, 0, false},
      {"one byte, no body allowed", 1, 0, true},
      {"small", 100, 1000, false},
      {"exactly the limit", 3 * MiB + 5, 3 * MiB + 5, false},
      {"one byte past the limit", 3 * MiB + 6, 3 * MiB + 5, true},
      {"many chunks", 9 * MiB + 123, 64 * MiB, false},
      {"far past the limit", 40 * MiB, 2 * MiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = pattern(c.size);
    GInputStream* source = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    auto body = read_all(source, c.limit);
    EXPECT_TRUE(body.error.empty()) << body.error;
    EXPECT_EQ(body.over_limit, c.over);
    if (c.over) EXPECT_TRUE(body.bytes.empty());
    else EXPECT_EQ(body.bytes, bytes);
    EXPECT_TRUE(g_input_stream_is_closed(source));
    g_object_unref(source);
  }
}

// A sender that never stops: reading must end at the limit, having taken no more than the limit
// plus one read's worth from the socket, while the sender would have sent 600 MB.
TEST(RequestBody, StopsReadingAnEndlessBodyAtTheLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
  } cases[] = {{"no body allowed", 0}, {"small limit", 100}, {"8 MiB limit", 8 * MiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<std::size_t> sent{0};
    std::thread sender([fd = fds[1], &sent] {
      const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
      while (sent < 600 * MiB) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader closed its end
        sent += static_cast<std::size_t>(n);
      }
      close(fd);
    });
    GInputStream* source = g_unix_input_stream_new(fds[0], TRUE);
    auto body = read_all(source, c.limit);
    EXPECT_TRUE(body.over_limit);
    EXPECT_TRUE(body.bytes.empty());
    EXPECT_TRUE(g_input_stream_is_closed(source));
    g_object_unref(source);
    sender.join();
    // What was sent is what was read plus at most the socket's buffers and one write.
    EXPECT_LT(sent.load(), 2 * c.limit + 2 * MiB);
  }
}

}  // namespace
}  // namespace lumora
