#include "framework/gtk/gtk.body.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <span>

#include "framework/gtk/gobject.hpp"

namespace lumora::framework::gtk {

namespace {

constexpr std::size_t read_size = std::size_t{1} << 20;
constexpr std::size_t warm_size = std::size_t{16} << 20;

// A body read straight into the vector that the command gets, so that its bytes are never joined.
// Past the first read's worth, room is reserved at once: up to 16 MB first, a size the allocator
// serves again from memory a freed body left mapped (fresh pages cost more to touch than to copy
// into), then the rest up to the limit, which is address space only until bytes land in it. Each
// read's room is mapped and zeroed just ahead of it. Room stops one byte past the limit: that byte
// is how an oversized body shows.
class Buffer {
 public:
  explicit Buffer(std::size_t limit) : cap_(limit == SIZE_MAX ? limit : limit + 1) {}

  [[nodiscard]] std::span<std::uint8_t> room() {
    if (bytes_.size() == used_) {
      if (used_ >= read_size && bytes_.capacity() < cap_ && cap_ != SIZE_MAX) {
        try {
          bytes_.reserve(used_ < warm_size ? std::min(cap_, warm_size) : cap_);
        } catch (const std::bad_alloc&) {
          // Without that much address space the vector grows as vectors do.
        }
      }
      const std::size_t size = std::min(read_size, cap_ - used_);
      if (bytes_.capacity() >= used_ + size) populate(used_, size);
      bytes_.resize(used_ + size);
    }
    return {bytes_.data() + used_, bytes_.size() - used_};
  }
  void took(std::size_t n) { used_ += n; }
  [[nodiscard]] bool over_limit() const { return used_ == cap_ && cap_ != SIZE_MAX; }
  [[nodiscard]] std::vector<std::uint8_t> take() {
    bytes_.resize(used_);
    return std::move(bytes_);
  }

 private:
  // Fresh memory is mapped in one go rather than a page fault at a time.
  void populate(std::size_t from, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(bytes_.data());
    const auto begin = (at + from + page - 1) / page * page;
    const auto end = (at + from + size) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
  std::size_t cap_;
};

// One read in progress. A stream that can say when it has data (a body in memory, and WebKit's
// form-data stream as this engine hands it over) is read on the loop without blocking; any other is
// read to its end on a worker thread in one go, rather than with a thread hop and a turn of the loop
// per chunk.
struct BodyRead {
  GRef<GInputStream> source;
  std::size_t limit;
  std::function<void(RequestBody)> done;
  Buffer buffer;
  std::string error;

  // Takes the result of one read; true when the body is complete, over the limit or failed.
  bool advance(gssize n, const GErrorOut& failure) {
    if (n < 0) {
      error = failure.message();
      return true;
    }
    buffer.took(static_cast<std::size_t>(n));
    return n == 0 || buffer.over_limit();
  }

  void finish() {
    std::unique_ptr<BodyRead> owned(this);
    g_input_stream_close(source.get(), nullptr, nullptr);
    RequestBody body{.bytes = {}, .over_limit = error.empty() && buffer.over_limit(), .error = error};
    if (!body.over_limit && body.error.empty()) body.bytes = buffer.take();
    done(std::move(body));
  }

  void read_on_loop() {
    auto* pollable = G_POLLABLE_INPUT_STREAM(source.get());
    for (;;) {
      auto room = buffer.room();
      GErrorOut failure;
      const gssize n = g_pollable_input_stream_read_nonblocking(pollable, room.data(), room.size(), nullptr, &failure);
      if (n < 0 && g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) break;
      if (advance(n, failure)) return finish();
    }
    auto room = buffer.room();
    g_input_stream_read_async(source.get(), room.data(), room.size(), G_PRIORITY_DEFAULT, nullptr,
                              +[](GObject* stream, GAsyncResult* result, gpointer data) {
                                auto* self = static_cast<BodyRead*>(data);
                                GErrorOut failure;
                                const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &failure);
                                if (self->advance(n, failure)) return self->finish();
                                self->read_on_loop();
                              },
                              this);
  }

  void read_on_worker() {
    GTask* task = g_task_new(nullptr, nullptr, +[](GObject*, GAsyncResult*, gpointer data) {
      static_cast<BodyRead*>(data)->finish();
    }, this);
    g_task_set_task_data(task, this, nullptr);
    g_task_run_in_thread(task, +[](GTask* task, gpointer, gpointer data, GCancellable*) {
      auto* self = static_cast<BodyRead*>(data);
      for (;;) {
        auto room = self->buffer.room();
        GErrorOut failure;
        const gssize n = g_input_stream_read(self->source.get(), room.data(), room.size(), nullptr, &failure);
        if (self->advance(n, failure)) break;
      }
      g_task_return_boolean(task, TRUE);
    });
    g_object_unref(task);
  }
};

}  // namespace

void read_request_body(GInputStream* source, std::size_t limit, std::function<void(RequestBody)> done) {
  auto* read = new BodyRead{.source = GRef<GInputStream>::ref(source), .limit = limit, .done = std::move(done),
                            .buffer = Buffer(limit), .error = {}};
  if (G_IS_POLLABLE_INPUT_STREAM(source) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(source)))
    read->read_on_loop();
  else
    read->read_on_worker();
}

}  // namespace lumora::framework::gtk
