#pragma once
// Reading a scheme request's body: off the loop's critical path, in large chunks, never past a limit.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumora::framework::gtk {

struct RequestBody {
  std::vector<std::uint8_t> bytes;  // empty when over the limit
  bool over_limit = false;          // more than `limit` bytes were sent; reading stopped there
  std::string error;                // the stream failed; empty otherwise
};

// Reads `source` to its end on the thread-default main context and closes it. One byte past `limit`
// ends the read at once: the rest is never read and `done` hears of it straight away.
void read_request_body(GInputStream* source, std::size_t limit, std::function<void(RequestBody)> done);

}  // namespace lumora::framework::gtk
