/*
 * Keeps a per-thread stack of property frames as a linked list: ScopedBindings links its own frame
 * in and out, and logAllDynamicProperties walks the list from the innermost frame outwards.
 */
#include "scrivel/dynamic_scope.hpp"

#include "scrivel/log_output.hpp"

namespace scrivel {

namespace {
thread_local BindingsFrame* tInnermost = nullptr;
}

BindingsFrame*& currentBindingsFrame() noexcept { return tInnermost; }

ScopedBindings::ScopedBindings(const ScopeBindingBase* const* bindings, int64_t count) noexcept {
  frame_.prev = tInnermost;
  // The array is not copied, so it must outlive this object.
  frame_.bindings = bindings;
  frame_.bindingsCount = count;
  tInnermost = &frame_;
}

ScopedBindings::~ScopedBindings() { tInnermost = frame_.prev; }

void logAllDynamicProperties(TextLineRecord& r) {
  for (const BindingsFrame* f = tInnermost; f != nullptr; f = f->prev) {
    for (int64_t i = 0; i < f->bindingsCount; ++i) {
      const ScopeBindingBase* b = f->bindings[i];
      if (b != nullptr && b->appender != nullptr) b->appender(r, *b);
    }
  }
}

}  // namespace scrivel
