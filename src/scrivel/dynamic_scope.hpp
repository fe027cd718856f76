// The hook for scoped properties: each thread keeps a chain of frames whose
// bindings are appended to every line it writes (inner frames first). Nothing
// in the node opens a scope, so the chain normally stays empty.
#pragma once

#include <cstdint>
#include <string_view>

namespace scrivel {

struct TextLineRecord;

struct ScopeBindingBase {
  using Appender = void (*)(TextLineRecord& r, const ScopeBindingBase& binding);
  std::string_view name;  // the property key
  Appender appender = nullptr;
};

struct BindingsFrame {
  BindingsFrame* prev = nullptr;
  const ScopeBindingBase* const* bindings = nullptr;
  int64_t bindingsCount = 0;
};

// The calling thread's innermost frame (nullptr when none).
BindingsFrame*& currentBindingsFrame() noexcept;

// Pushes a frame for its lifetime on the calling thread.
class ScopedBindings {
public:
  ScopedBindings(const ScopeBindingBase* const* bindings, int64_t count) noexcept;
  ~ScopedBindings();
  ScopedBindings(const ScopedBindings&) = delete;
  ScopedBindings& operator=(const ScopedBindings&) = delete;

private:
  BindingsFrame frame_;
};

}  // namespace scrivel
