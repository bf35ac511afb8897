// Reading a request body in the platform seam: whole bodies up to the limit, and a body past it
// stopped there, with memory bounded by the limit whatever the sender keeps sending. Each case runs
// on a stream that can be polled (read on the loop) and on one that cannot (read on a worker, as
// WebKit's form-data stream is).
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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

std::filesystem::path scratch(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("lumora-body-") + std::to_string(getpid()) + "-" + name);
}

// The stream kinds: in memory (pollable) and a file (not pollable).
GInputStream* memory_stream(const std::vector<std::uint8_t>& bytes, const std::filesystem::path&) {
  return g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}
GInputStream* file_stream(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& file) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  GFile* handle = g_file_new_for_path(file.c_str());
  GInputStream* stream = G_INPUT_STREAM(g_file_read(handle, nullptr, nullptr));
  g_object_unref(handle);
  return stream;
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
      {"many pieces", 9 * MiB + 123, 64 * MiB, false},
      {"far past the limit", 40 * MiB, 2 * MiB, true},
  };
  const auto file = scratch("body");
  for (auto* make : {&memory_stream, &file_stream}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (make == &memory_stream ? " (memory)" : " (file)"));
      const auto bytes = pattern(c.size);
      GInputStream* source = make(bytes, file);
      ASSERT_TRUE(source);
      auto body = read_all(source, c.limit);
      EXPECT_TRUE(body.error.empty()) << body.error;
      EXPECT_EQ(body.over_limit, c.over);
      if (c.over) EXPECT_TRUE(body.bytes.empty());
      else EXPECT_EQ(body.bytes, bytes);
      EXPECT_TRUE(g_input_stream_is_closed(source));
      g_object_unref(source);
    }
  }
  std::filesystem::remove(file);
}

// A stream in memory that notes where each read put its bytes.
struct NotingStream {
  GMemoryInputStream parent;
};
struct NotingStreamClass {
  GMemoryInputStreamClass parent;
};
G_DEFINE_TYPE(NotingStream, noting_stream, G_TYPE_MEMORY_INPUT_STREAM)
std::vector<const std::uint8_t*>* noted_reads = nullptr;
gssize noting_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  const gssize n = G_INPUT_STREAM_CLASS(noting_stream_parent_class)->read_fn(stream, buffer, count, cancellable, error);
  if (n > 0) noted_reads->push_back(static_cast<const std::uint8_t*>(buffer));
  return n;
}
void noting_stream_class_init(NotingStreamClass* type) { G_INPUT_STREAM_CLASS(type)->read_fn = noting_read; }
void noting_stream_init(NotingStream*) {}

// What keeps a large body fast: past the first read, every read of a 10 MB body lands where the
// handler finds the bytes, so they are never joined or moved again, whether the limit is far or near.
TEST(RequestBody, ReadsALargeBodyStraightIntoTheBufferThatItHandsOn) {
  for (std::size_t limit : {512 * MiB, 10 * MiB}) {
    SCOPED_TRACE(limit);
    std::vector<const std::uint8_t*> reads;
    noted_reads = &reads;
    const auto bytes = pattern(10 * MiB);
    auto* source = G_INPUT_STREAM(g_object_new(noting_stream_get_type(), nullptr));
    g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(source), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    auto body = read_all(source, limit);
    g_object_unref(source);
    noted_reads = nullptr;
    ASSERT_EQ(body.bytes, bytes);
    ASSERT_GT(reads.size(), 1u);
    const auto* first = body.bytes.data();
    for (std::size_t i = 1; i < reads.size(); ++i)
      EXPECT_TRUE(reads[i] >= first && reads[i] < first + body.bytes.size()) << "read " << i << " was moved";
  }
}

// A sender that never stops: reading must end at the limit, having taken no more than the limit
// plus one read's worth, while the sender would have sent 600 MB.
TEST(RequestBody, StopsReadingAnEndlessBodyAtTheLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
  } cases[] = {{"no body allowed", 0}, {"small limit", 100}, {"8 MiB limit", 8 * MiB}};
  for (bool pollable : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pollable ? " (socket)" : " (socket behind a buffer, not pollable)"));
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      GInputStream* source = g_unix_input_stream_new(fds[0], TRUE);
      if (!pollable) {
        GInputStream* buffered = g_buffered_input_stream_new(source);
        g_object_unref(source);
        source = buffered;
      }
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
      auto body = read_all(source, c.limit);
      EXPECT_TRUE(body.over_limit);
      EXPECT_TRUE(body.bytes.empty());
      EXPECT_TRUE(g_input_stream_is_closed(source));
      g_object_unref(source);
      sender.join();
      // What was sent is what was read plus at most the buffers between and one write.
      EXPECT_LT(sent.load(), 2 * c.limit + 2 * MiB);
    }
  }
}

}  // namespace
}  // namespace lumora
