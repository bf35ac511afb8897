#include "framework/gtk/gtk.body.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include "framework/gtk/gobject.hpp"

namespace lumora::framework::gtk {

namespace {

constexpr std::size_t first_piece = std::size_t{1} << 20;

// A body collected in pieces that double in size, neither zero-filled nor moved while reading; one
// copy at the end makes it contiguous. Room stops one byte past the limit: that byte is how an
// oversized body shows.
class Pieces {
 public:
  explicit Pieces(std::size_t limit) : cap_(limit == SIZE_MAX ? limit : limit + 1) {}

  [[nodiscard]] std::span<std::uint8_t> room() {
    if (pieces_.empty() || pieces_.back().used == pieces_.back().size) {
      const std::size_t size = std::min(std::max(first_piece, used_), cap_ - used_);
      pieces_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(size), size, 0});
    }
    auto& last = pieces_.back();
    return {last.data.get() + last.used, last.size - last.used};
  }
  void took(std::size_t n) {
    pieces_.back().used += n;
    used_ += n;
  }
  [[nodiscard]] bool over_limit() const { return used_ == cap_ && cap_ != SIZE_MAX; }
  [[nodiscard]] std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(used_);
    for (const auto& piece : pieces_) bytes.insert(bytes.end(), piece.data.get(), piece.data.get() + piece.used);
    pieces_.clear();
    return bytes;
  }

 private:
  struct Piece {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
    std::size_t used;
  };
  std::vector<Piece> pieces_;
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
  Pieces pieces;
  std::string error;

  // Takes the result of one read; true when the body is complete, over the limit or failed.
  bool advance(gssize n, const GErrorOut& failure) {
    if (n < 0) {
      error = failure.message();
      return true;
    }
    pieces.took(static_cast<std::size_t>(n));
    return n == 0 || pieces.over_limit();
  }

  void finish() {
    std::unique_ptr<BodyRead> owned(this);
    g_input_stream_close(source.get(), nullptr, nullptr);
    RequestBody body{.bytes = {}, .over_limit = error.empty() && pieces.over_limit(), .error = error};
    if (!body.over_limit && body.error.empty()) body.bytes = pieces.take();
    done(std::move(body));
  }

  void read_on_loop() {
    auto* pollable = G_POLLABLE_INPUT_STREAM(source.get());
    for (;;) {
      auto room = pieces.room();
      GErrorOut failure;
      const gssize n = g_pollable_input_stream_read_nonblocking(pollable, room.data(), room.size(), nullptr, &failure);
      if (n < 0 && g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) break;
      if (advance(n, failure)) return finish();
    }
    auto room = pieces.room();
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
        auto room = self->pieces.room();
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
                            .pieces = Pieces(limit), .error = {}};
  if (G_IS_POLLABLE_INPUT_STREAM(source) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(source)))
    read->read_on_loop();
  else
    read->read_on_worker();
}

}  // namespace lumora::framework::gtk
