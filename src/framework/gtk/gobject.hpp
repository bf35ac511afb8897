/*
 * Wraps GLib references, strings and errors so that each is released when its owner goes out of
 * scope. GRef holds one reference per non-null instance: copying takes another, moving passes it
 * on.
 */
#pragma once
// Ownership of GLib objects: adopt a transfer-full reference, ref a transfer-none one.
#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace lumora::framework::gtk {

template <typename T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* object) { return GRef(object); }
  static GRef ref(T* object) { return GRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
  GRef(const GRef& other) : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // Taking `other` by value serves copy and move alike. After the swap it holds the old object and
  // releases it on return, so self-assignment works too.
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_) g_object_unref(object_);
  }
  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Out-parameter for GError**: `call(&out)` then read `out.get()`.
class GErrorOut {
 public:
  // Hands out the inner slot, so use it for one call: GLib expects the slot to be null beforehand.
  GError** operator&() { return &error_; }
  ~GErrorOut() {
    if (error_) g_error_free(error_);
  }
  [[nodiscard]] GError* get() const { return error_; }
  [[nodiscard]] std::string message() const { return error_ ? error_->message : std::string(); }

 private:
  GError* error_ = nullptr;
};

}  // namespace lumora::framework::gtk
