// Response heads through the table-driven parser and the client's look-ups.
#include <cstddef>
#include <cstdint>

#include "httputils/response.hpp"
#include "module_init.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::loop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser gets its own copy of the input, so the spans checked below index the head's bytes
  // and not libFuzzer's buffer.
  const auto head = httputils::parseResponse(toolbin::Bytes(data, data + size));
  if (head.success()) {
    if (head.length <= 0 || static_cast<size_t>(head.length) > size) __builtin_trap();
    if (head.code < 0 || head.code > 999) __builtin_trap();
    for (const auto& h : head.hdrs) {
      if (h.name.s < 0 || h.name.e < h.name.s || h.name.e >= head.length) __builtin_trap();
      // The pair -1, -1 is the one value span let through without indexing the head; otherwise the
      // end may equal the start but must stay below head.length.
      if (!(h.value.s == -1 && h.value.e == -1) && (h.value.s < 0 || h.value.e < h.value.s || h.value.e >= head.length))
        __builtin_trap();
    }
    (void)httputils::reason(head);
    (void)head["Content-Type"];
    (void)head["Transfer-Encoding"];
  }
  // Runs for refused heads too, so the length look-up must cope with a failed parse; -1 is the
  // lowest answer allowed.
  if (httputils::contentLength(head) < -1) __builtin_trap();
  return 0;
}
