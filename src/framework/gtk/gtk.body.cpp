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

  void next() {
    // Room for one byte past the limit: that byte is how an oversized body shows.
    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    const std::size_t want = std::min(std::max(first_chunk, used), cap - used);
    if (bytes.size() < used + want) bytes.resize(used + want);
    g_input_stream_read_async(source.get(), bytes.data() + used, want, G_PRIORITY_DEFAULT, nullptr, &BodyRead::on_read,
                              this);
  }

  void finish(RequestBody body) {
    g_input_stream_close(source.get(), nullptr, nullptr);
    done(std::move(body));
  }

  static void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<BodyRead*>(data);
    GErrorOut error;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    if (n < 0) {
      std::unique_ptr<BodyRead> owned(self);
      return self->finish({.bytes = {}, .over_limit = false, .error = error.message()});
    }
    self->used += static_cast<std::size_t>(n);
    if (self->used > self->limit) {
      std::unique_ptr<BodyRead> owned(self);
      return self->finish({.bytes = {}, .over_limit = true, .error = {}});
    }
    if (n > 0) return self->next();
    std::unique_ptr<BodyRead> owned(self);
    self->bytes.resize(self->used);
    self->finish({.bytes = std::move(self->bytes), .over_limit = false, .error = {}});
  }
};

}  // namespace

void read_request_body(GInputStream* source, std::size_t limit, std::function<void(RequestBody)> done) {
  auto* read = new BodyRead{.source = GRef<GInputStream>::ref(source), .limit = limit, .done = std::move(done),
                            .bytes = {}, .used = 0};
  read->next();
}

}  // namespace lumora::framework::gtk
