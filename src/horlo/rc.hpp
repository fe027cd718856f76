// Intrusive, non-atomic reference counting: everything runs on the loop's
// thread, so a count is a plain integer.
#pragma once

#include <cstdint>
#include <utility>

namespace horlo {

class RcObject {
public:
  RcObject() = default;
  RcObject(const RcObject&) : rcCount_(0) {}
  RcObject& operator=(const RcObject&) { return *this; }

  void rcRetain() noexcept { ++rcCount_; }
  void rcRelease() noexcept {
    if (--rcCount_ == 0) rcFree();
  }
  uint32_t rcCount() const noexcept { return rcCount_; }

protected:
  virtual ~RcObject() = default;
  // Called when the last reference goes; coroutine frames override it.
  virtual void rcFree() noexcept { delete this; }

private:
  uint32_t rcCount_ = 0;
};

// A counted reference to an RcObject (or a type derived from it).
template <class T>
class Rc {
public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  explicit Rc(T* p) noexcept : p_(p) {
    if (p_) p_->rcRetain();
  }
  Rc(const Rc& o) noexcept : p_(o.p_) {
    if (p_) p_->rcRetain();
  }
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Rc(const Rc<U>& o) noexcept : p_(o.get()) {
    if (p_) p_->rcRetain();
  }
  template <class U>
  Rc(Rc<U>&& o) noexcept : p_(o.detach()) {}
  ~Rc() {
    if (p_) p_->rcRelease();
  }
  Rc& operator=(const Rc& o) noexcept {
    Rc(o).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc(std::move(o)).swap(*this);
    return *this;
  }
  Rc& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->rcRelease();
  }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }
  // Gives up ownership without releasing.
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  // Takes over a reference that was retained by hand.
  static Rc adopt(T* p) noexcept {
    Rc r;
    r.p_ = p;
    return r;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Rc& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
  T* p_ = nullptr;
};

template <class T, class... A>
Rc<T> makeRc(A&&... args) {
  return Rc<T>(new T(std::forward<A>(args)...));
}

}  // namespace horlo
