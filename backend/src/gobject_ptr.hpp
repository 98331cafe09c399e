#pragma once
// Ownership of GLib and GObject values. Every hand-off is spelled out at the
// call site: adopt() takes a reference the caller already owns (a "transfer
// full" return), ref() takes a new one (a "transfer none" return).

#include <memory>
#include <utility>

#include <glib-object.h>

namespace ravlin {

template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  GObjectPtr(std::nullptr_t) {}
  GObjectPtr(const GObjectPtr& other) : ptr_(other.ptr_) {
    if (ptr_) g_object_ref(ptr_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GObjectPtr() {
    if (ptr_) g_object_unref(ptr_);
  }

  static GObjectPtr adopt(T* owned) {
    GObjectPtr p;
    p.ptr_ = owned;
    return p;
  }
  static GObjectPtr ref(T* borrowed) {
    GObjectPtr p;
    p.ptr_ = borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr;
    return p;
  }
  // Floating references (GtkWidget, GVariant-like constructors) become ours.
  static GObjectPtr ref_sink(T* floating) {
    GObjectPtr p;
    p.ptr_ = floating ? static_cast<T*>(g_object_ref_sink(floating)) : nullptr;
    return p;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T* release() { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

template <typename T>
GObjectPtr<T> adopt_gobject(T* owned) {
  return GObjectPtr<T>::adopt(owned);
}

// unique_ptr for GLib values that are not GObjects, with a small deleter table.
template <typename T>
struct GDeleter;
template <>
struct GDeleter<char> {
  void operator()(char* p) const { g_free(p); }
};
template <>
struct GDeleter<GError> {
  void operator()(GError* p) const { g_error_free(p); }
};
template <>
struct GDeleter<GBytes> {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};
template <>
struct GDeleter<GUri> {
  void operator()(GUri* p) const { g_uri_unref(p); }
};
template <>
struct GDeleter<GVariant> {
  void operator()(GVariant* p) const { g_variant_unref(p); }
};
template <>
struct GDeleter<GMainContext> {
  void operator()(GMainContext* p) const { g_main_context_unref(p); }
};

template <typename T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

// Out-pointer for GError**: `fn(..., GErrorOut(error))` fills `error`.
class GErrorOut {
 public:
  explicit GErrorOut(GUniquePtr<GError>& target) : target_(target) {}
  ~GErrorOut() { target_.reset(raw_); }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  operator GError**() { return &raw_; }

 private:
  GUniquePtr<GError>& target_;
  GError* raw_ = nullptr;
};

// Disconnects a signal handler unless it is gone already: a destroyed widget
// drops its handlers itself.
inline void disconnect_signal(gpointer instance, gulong& handler) {
  if (handler && g_signal_handler_is_connected(instance, handler)) g_signal_handler_disconnect(instance, handler);
  handler = 0;
}

}  // namespace ravlin
