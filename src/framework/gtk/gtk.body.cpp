#include "framework/gtk/gtk.body.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <span>

#include "framework/gtk/gobject.hpp"

namespace lumora::framework::gtk {

namespace {

constexpr std::size_t read_size = std::size_t{1} << 20;

// A body read straight into the vector that the command gets, so that its bytes are never joined
// or moved. Past the first read's worth, room up to the limit is reserved at once: address space
// only, as pages are touched only when bytes land in them. Each read's room is zeroed just ahead of
// it, which costs little more than the first touch that the read would pay anyway. Room stops one
// byte past the limit: that byte is how an oversized body shows.
class Buffer {
 public:
  explicit Buffer(std::size_t limit) : cap_(limit == SIZE_MAX ? limit : limit + 1) {}

  [[nodiscard]] std::span<std::uint8_t> room() {
    if (bytes_.size() == used_) {
      if (used_ >= read_size && bytes_.capacity() < cap_ && cap_ != SIZE_MAX) {
        try {
          bytes_.reserve(cap_);
        } catch (const std::bad_alloc&) {
          // Without that much address space the vector grows as vectors do.
        }
      }
      bytes_.resize(used_ + std::min(read_size, cap_ - used_));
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
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
  std::size_t cap_;
};

// One read in progress. A stream that can say when it has data (a body in memory) is read on the
// loop without blocking; any other (WebKit's form-data stream) is read to its end on a worker
// thread in one go, rather than with a thread hop and a turn of the loop per chunk.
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
