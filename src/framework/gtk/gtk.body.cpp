#include "framework/gtk/gtk.body.hpp"

#include <algorithm>
#include <memory>

#include "framework/gtk/gobject.hpp"

namespace lumora::framework::gtk {

namespace {

// Each read asks for at least this much and at most what has arrived so far, so a large body takes
// a few dozen turns of the loop rather than one per 8 KiB.
constexpr std::size_t first_chunk = std::size_t{1} << 20;

struct BodyRead {
  GRef<GInputStream> source;
  std::size_t limit;
  std::function<void(RequestBody)> done;
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;

  // Room for the next read; one byte past the limit is how an oversized body shows.
  std::size_t make_room() {
    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    const std::size_t want = std::min(std::max(first_chunk, used), cap - used);
    if (bytes.size() < used + want) bytes.resize(used + want);
    return want;
  }

  void next() {
    // What is there already (a body in memory usually is) is taken now, without a turn of the loop.
    if (G_IS_POLLABLE_INPUT_STREAM(source.get()) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(source.get()))) {
      for (;;) {
        const std::size_t want = make_room();
        GErrorOut error;
        const gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(source.get()),
                                                                  bytes.data() + used, want, nullptr, &error);
        if (n < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) break;
        if (!advance(n, error)) return;
      }
    }
    const std::size_t want = make_room();
    g_input_stream_read_async(source.get(), bytes.data() + used, want, G_PRIORITY_DEFAULT, nullptr, &BodyRead::on_read,
                              this);
  }

  // Takes the result of one read; false when the read is over (and this is gone).
  bool advance(gssize n, const GErrorOut& error) {
    if (n < 0) {
      std::unique_ptr<BodyRead> owned(this);
      finish({.bytes = {}, .over_limit = false, .error = error.message()});
      return false;
    }
    used += static_cast<std::size_t>(n);
    if (used > limit) {
      std::unique_ptr<BodyRead> owned(this);
      finish({.bytes = {}, .over_limit = true, .error = {}});
      return false;
    }
    if (n > 0) return true;
    std::unique_ptr<BodyRead> owned(this);
    bytes.resize(used);
    finish({.bytes = std::move(bytes), .over_limit = false, .error = {}});
    return false;
  }

  void finish(RequestBody body) {
    g_input_stream_close(source.get(), nullptr, nullptr);
    done(std::move(body));
  }

  static void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<BodyRead*>(data);
    GErrorOut error;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    if (self->advance(n, error)) self->next();
  }
};

}  // namespace

void read_request_body(GInputStream* source, std::size_t limit, std::function<void(RequestBody)> done) {
  auto* read = new BodyRead{.source = GRef<GInputStream>::ref(source), .limit = limit, .done = std::move(done),
                            .bytes = {}, .used = 0};
  read->next();
}

}  // namespace lumora::framework::gtk
