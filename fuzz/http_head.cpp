// Request heads through the table-driven parser and its look-ups.
#include <cstddef>
#include <cstdint>

#include "httputils/httputils.hpp"
#include "json_rpc/servers/httpanswers.hpp"
#include "module_init.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinit::loop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto head = httputils::parseRequest(toolbin::ByteView(data, size));
  if (head.success()) {
    if (head.length <= 0 || static_cast<size_t>(head.length) > size) __builtin_trap();
    for (const auto& h : head.hdrs) {
      if (h.name.s < 0 || h.name.e < h.name.s || h.name.e >= head.length) __builtin_trap();
      if (!(h.value.s == -1 && h.value.e == -1) && (h.value.s < 0 || h.value.e < h.value.s || h.value.e >= head.length))
        __builtin_trap();
    }
    (void)head.target();
    (void)head["Content-Type"];
    (void)json_rpc::checkRequestHead(head);
  }
  if (httputils::contentLength(head) < -1) __builtin_trap();
  // A head parsed into again, as a server reuses one, must end as the fresh parse:
  // first a head from the input's second half, then the whole input.
  static auto* reusedHead = new httputils::HttpRequestHeader();  // lives until the process ends
  httputils::HttpRequestHeader& reused = *reusedHead;
  httputils::parseRequest(toolbin::ByteView(data + size / 2, size - size / 2), reused);
  httputils::parseRequest(toolbin::ByteView(data, size), reused);
  if (reused.data != head.data || reused.meth != head.meth || reused.version != head.version ||
      reused.status != head.status || reused.url != head.url || reused.state != head.state ||
      reused.length != head.length || reused.hdrs.size() != head.hdrs.size())
    __builtin_trap();
  for (size_t i = 0; i < head.hdrs.size(); ++i)
    if (reused.hdrs[i].name != head.hdrs[i].name || reused.hdrs[i].value != head.hdrs[i].value) __builtin_trap();
  return 0;
}
