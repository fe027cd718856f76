// The mapping of typed values onto RLP, and back.
//
// Scalars: integers (minimal big-endian), bool (0/1), enumerations (their
// ordinal; read back as the low 8 bits of a signed 64-bit integer for one-byte
// enumerations, unchecked), strings and byte sequences (one blob), fixed byte
// arrays (a blob of exactly N bytes). Sequences (std::vector<T>, std::span<T>
// of non-bytes) are lists of their elements.
//
// Records list their fields once:
//   struct Capability {
//     std::string name;
//     int64_t version = 0;
//     static constexpr auto fields = std::tuple{&Capability::name, &Capability::version};
//     static constexpr std::string_view rlpTypeName = "Capability";  // optional
//   };
// A record is its fields in order; wrapped, they are the items of one list.
// A record nested in a record or a sequence is always wrapped; std::tuple is a
// positional record. The message rule (appendMessage/readMessage): more than
// one field is wrapped, one field is written bare, none writes nothing.
//
// A type overrides the mapping with ADL hooks in its own namespace:
//   void rlpAppend(eth::rlp::RlpWriter&, const T&);
//   void rlpRead(eth::rlp::Rlp&, T&);
// (a 32-byte digest and a public key travel as one blob this way).
#pragma once

#include <array>
#include <concepts>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "eth/rlp/reader.hpp"
#include "eth/rlp/writer.hpp"

namespace eth::rlp {

// Specialise to give a type's text for decode-failure logs:
//   template <> struct TypeText<RuvoMode> { static constexpr std::string_view value = "RuvoMode"; };
template <class T>
struct TypeText;

namespace detail {

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<uint8_t, N>> : std::true_type {};

template <class T>
struct IsSequence : std::false_type {};
template <class T, class A>
  requires(!std::same_as<T, uint8_t>)
struct IsSequence<std::vector<T, A>> : std::true_type {
  using Elem = T;
};

template <class T>
struct IsSpan : std::false_type {};
template <class T, std::size_t E>
  requires(!std::same_as<std::remove_cv_t<T>, uint8_t>)
struct IsSpan<std::span<T, E>> : std::true_type {};

template <class T>
concept HasFields = requires { T::fields; } && IsTuple<std::remove_cvref_t<decltype(T::fields)>>::value;

template <class T>
concept CustomAppend = requires(RlpWriter& w, const T& v) { rlpAppend(w, v); };
template <class T>
concept CustomRead = requires(Rlp& r, T& v) { rlpRead(r, v); };

template <class T>
concept Blob = std::same_as<T, Bytes> || IsByteArray<T>::value || std::same_as<T, ByteView> ||
               std::same_as<T, std::span<uint8_t>> || std::same_as<T, Range> ||
               std::same_as<T, MemRange>;

template <class T>
concept Text = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
               std::same_as<T, const char*> ||
               (std::is_array_v<T> && std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
concept Record = HasFields<T> || IsTuple<T>::value;

[[noreturn]] void raiseRecordNotList();
[[noreturn]] void raiseSequenceNotList();
[[noreturn]] void raiseArrayNotBlob();
[[noreturn]] void raiseArrayLength();

// Sequence reservations are capped by the list's payload size, so a huge list
// of one-byte items cannot reserve much more memory than the input holds.
std::size_t cappedReserve(int64_t count, int64_t payloadBytes, std::size_t elemSize);

}  // namespace detail

// Number of fields of a record type (a constant of the type).
template <class T>
constexpr int64_t rlpFieldsCount() {
  if constexpr (detail::HasFields<T>) {
    return static_cast<int64_t>(std::tuple_size_v<std::remove_cvref_t<decltype(T::fields)>>);
  } else {
    static_assert(detail::IsTuple<T>::value, "not a record type");
    return static_cast<int64_t>(std::tuple_size_v<T>);
  }
}

template <class T>
void append(RlpWriter& w, const T& value);

// The fields of a record in declaration order, in one list when wrapInList.
template <class T>
void appendRecordType(RlpWriter& w, const T& value, bool wrapInList) {
  if (wrapInList) w.startList(rlpFieldsCount<T>());
  if constexpr (detail::HasFields<T>) {
    std::apply([&](auto... member) { (append(w, value.*member), ...); }, T::fields);
  } else {
    std::apply([&](const auto&... elem) { (append(w, elem), ...); }, value);
  }
}

// One value; records and sequence elements are always wrapped.
template <class T>
void append(RlpWriter& w, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (detail::CustomAppend<V>) {
    rlpAppend(w, value);
  } else if constexpr (std::same_as<V, bool>) {
    w.appendInt(static_cast<int64_t>(value ? 1 : 0));
  } else if constexpr (std::is_enum_v<V>) {
    w.appendInt(static_cast<int64_t>(static_cast<std::underlying_type_t<V>>(value)));
  } else if constexpr (detail::Integer<V>) {
    w.appendInt(value);
  } else if constexpr (detail::Text<V>) {
    w.appendImpl(std::string_view(value));
  } else if constexpr (std::same_as<V, MemRange>) {
    w.appendImpl(value);
  } else if constexpr (detail::Blob<V>) {
    w.appendBlob(ByteView(value));
  } else if constexpr (detail::IsSequence<V>::value || detail::IsSpan<V>::value) {
    w.startList(static_cast<int64_t>(value.size()));
    for (const auto& e : value) append(w, e);
  } else if constexpr (detail::Record<V>) {
    appendRecordType(w, value, true);
  } else {
    static_assert(sizeof(V) == 0, "no RLP form for this type");
  }
}

namespace detail {
// Unqualified, so that an `append(RlpWriter&, const X&)` next to X is found too.
template <class T>
void appendFound(RlpWriter& w, const T& value) {
  append(w, value);
}
}  // namespace detail

template <class T>
RlpWriter& RlpWriter::append(const T& value) {
  detail::appendFound(*this, value);
  return *this;
}

// A message payload: wrapped exactly when the record has more than one field.
template <class T>
void appendMessage(RlpWriter& w, const T& record) {
  appendRecordType(w, record, rlpFieldsCount<T>() > 1);
}

// The bytes of one value; a record is one list of its fields.
template <class T>
Bytes encode(const T& value) {
  RlpWriter w;
  detail::appendFound(w, value);
  return w.takeOutput();
}

template <class T>
void readInto(Rlp& r, T& out);

// Fills `result` from the cursor. Wrapped: the item must be a list, which is
// measured and entered; the fields are then read in order. The item count is
// not compared with the field count and the cursor stays after the last field.
template <class T>
void readImpl(Rlp& r, bool wrappedInList, T& result) {
  result = T{};
  if (wrappedInList) {
    if (!r.isList()) detail::raiseRecordNotList();
    const int64_t offset = r.payloadOffset();
    (void)r.payloadBytesCount();
    r.position += offset;
  }
  if constexpr (detail::HasFields<T>) {
    std::apply([&](auto... member) { (readInto(r, result.*member), ...); }, T::fields);
  } else {
    std::apply([&](auto&... elem) { (readInto(r, elem), ...); }, result);
  }
}

// Reads one value at the cursor and leaves the cursor after it.
template <class T>
void readInto(Rlp& r, T& out) {
  if constexpr (detail::CustomRead<T>) {
    rlpRead(r, out);
  } else if constexpr (std::same_as<T, bool>) {
    out = r.toInt<int64_t>() != 0;
    r.skipElem();
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    const auto v = r.toInt<int64_t>();
    if constexpr (sizeof(U) == 1) {
      out = static_cast<T>(static_cast<U>(static_cast<uint8_t>(v)));
    } else {
      out = static_cast<T>(static_cast<U>(v));
    }
    r.skipElem();
  } else if constexpr (detail::Integer<T>) {
    out = r.toInt<T>();
    r.skipElem();
  } else if constexpr (std::same_as<T, std::string>) {
    out = r.toString();
    r.skipElem();
  } else if constexpr (std::same_as<T, Bytes>) {
    const Range payload = r.toBytes();
    out.assign(payload.begin(), payload.end());
    r.skipElem();
  } else if constexpr (std::same_as<T, Range>) {
    out = r.toBytes();
    r.skipElem();
  } else if constexpr (detail::IsByteArray<T>::value) {
    out = T{};
    if (!r.isBlob()) detail::raiseArrayNotBlob();
    const Range payload = r.toBytes();
    if (payload.len() != static_cast<int64_t>(out.size())) detail::raiseArrayLength();
    if (!out.empty()) std::memcpy(out.data(), payload.baseAddr(), out.size());
    r.skipElem();
  } else if constexpr (detail::IsSequence<T>::value) {
    using E = typename detail::IsSequence<T>::Elem;
    if (!r.isList()) detail::raiseSequenceNotList();
    const int64_t count = r.listLen();
    const int64_t offset = r.payloadOffset();
    const int64_t payload = r.payloadBytesCount();
    out.clear();
    out.reserve(detail::cappedReserve(count, payload, sizeof(E)));
    const int64_t end = r.position + offset + payload;
    r.position += offset;
    while (r.position < end) {
      const int64_t elemEnd = r.currentElemEnd();
      E& e = out.emplace_back();
      readInto(r, e);
      r.position = elemEnd;
    }
  } else if constexpr (detail::Record<T>) {
    readImpl(r, true, out);
  } else {
    static_assert(sizeof(T) == 0, "no RLP reader for this type");
  }
}

template <class T>
T read(Rlp& r) {
  T out{};
  readInto(r, out);
  return out;
}

template <class T>
T Rlp::read() {
  return eth::rlp::read<T>(*this);
}

// A message payload: a record of more than one field is read as a list.
template <class T>
T readMessage(Rlp& r) {
  T out{};
  readImpl(r, rlpFieldsCount<T>() > 1, out);
  return out;
}

// One value from the start of `data`; trailing bytes are not examined.
template <class T>
T decode(Range data) {
  Rlp r(std::move(data));
  return read<T>(r);
}

// The type's text for decode-failure logs ("uint", "seq[byte]", "helloObj", ...).
template <class T>
std::string typeText() {
  using V = std::remove_cvref_t<T>;
  if constexpr (requires { TypeText<V>::value; }) {
    return std::string(TypeText<V>::value);
  } else if constexpr (requires { V::rlpTypeName; }) {
    return std::string(V::rlpTypeName);
  } else if constexpr (std::same_as<V, bool>) {
    return "bool";
  } else if constexpr (std::same_as<V, uint64_t> || std::same_as<V, unsigned long long>) {
    return "uint";
  } else if constexpr (std::same_as<V, int64_t> || std::same_as<V, long long>) {
    return "int";
  } else if constexpr (std::same_as<V, uint32_t>) {
    return "uint32";
  } else if constexpr (std::same_as<V, int32_t>) {
    return "int32";
  } else if constexpr (std::same_as<V, uint16_t>) {
    return "uint16";
  } else if constexpr (std::same_as<V, int16_t>) {
    return "int16";
  } else if constexpr (std::same_as<V, uint8_t>) {
    return "byte";
  } else if constexpr (std::same_as<V, std::string>) {
    return "string";
  } else if constexpr (std::same_as<V, Bytes>) {
    return "seq[byte]";
  } else if constexpr (std::same_as<V, Range>) {
    return "Range";
  } else if constexpr (detail::IsByteArray<V>::value) {
    return "array[0.." + std::to_string(std::tuple_size_v<V> - 1) + ", byte]";
  } else if constexpr (detail::IsSequence<V>::value) {
    return "seq[" + typeText<typename detail::IsSequence<V>::Elem>() + "]";
  } else {
    static_assert(sizeof(V) == 0,
                  "no type text: add `static constexpr std::string_view rlpTypeName` or "
                  "specialise eth::rlp::TypeText");
  }
}

}  // namespace eth::rlp
