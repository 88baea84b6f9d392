#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/clock.h"

namespace vrx::api::json {

/// A wall-clock time written in UTC ("Z"), whatever zone the process runs in.
struct UTCTime {
  std::chrono::system_clock::time_point Wall;
};

/// A record member as the writer sees it: its fixed member name and where it lives.
template <class R, class T>
struct Member {
  std::string_view Name;
  T R::*Ptr;
};
// Spelled out for compilers without aggregate deduction (clang before 17 builds the fuzzers).
template <class R, class T>
Member(const char*, T R::*) -> Member<R, T>;

/// The members of record type `T` as `List`, a tuple of `Member`s in the order they are written.
/// A type made for an answer lists its own as `static constexpr auto Members`; a type of another
/// unit, which knows nothing of JSON, gets a specialisation here on the API side
/// (api/relay_json.h has the relay's records).
template <class T>
struct MembersOf {};

template <class T>
requires requires { T::Members; }
struct MembersOf<T> {
  static constexpr const auto& List = T::Members;
};

/// A type that the writer writes as an object of its members.
template <class T>
concept Record = requires {
  std::tuple_size<std::remove_cvref_t<decltype(MembersOf<T>::List)>>::value;
};

namespace detail {

/// What goes before the value of member `I` of record type `V`: `{"name":` for the first,
/// `,"name":` for the others, made once at compile time, as a record list is mostly these.
template <class V, std::size_t I>
struct KeyText {
  static constexpr std::string_view Name = std::get<I>(MembersOf<V>::List).Name;
  // The names are this code base's own constants, written as they are: none may need escaping.
  static_assert(std::all_of(Name.begin(), Name.end(),
                            [](char c) {
                              return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' &&
                                     c != '>' && c != '&';
                            }),
                "member names are printable ASCII that needs no escaping");
  static constexpr auto Text = [] {
    std::array<char, Name.size() + 4> text{};
    text[0] = I == 0 ? '{' : ',';
    text[1] = '"';
    std::copy(Name.begin(), Name.end(), text.begin() + 2);
    text[Name.size() + 2] = '"';
    text[Name.size() + 3] = ':';
    return text;
  }();
};

}  // namespace detail

/// The encoding rules of every API body: compact; map members in byte order of their keys;
/// record members in declaration order; strings escaped so that they are safe inside HTML and
/// JavaScript (<, >, &, U+2028, U+2029) with each invalid UTF-8 byte as \ufffd; times as RFC 3339
/// with up to nine fraction digits in the zone they were taken in.
///
/// The text goes straight into the output's storage through a cursor: each piece asks for room
/// once, for its longest form, and is written without further checks. `Finish` cuts the output
/// to what was written.
class Encoder {
 public:
  explicit Encoder(std::string& out);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() = default;

  /// Cuts the output to the text written; the encoder is not used after it.
  void Finish();

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v) { append(v ? std::string_view("true") : std::string_view("false")); }
  void Null() { append("null"); }
  /// Fails for a year outside 0-9999, which RFC 3339 cannot write.
  Result<void> Time(const TimePoint& t);
  Result<void> Time(const UTCTime& t);

  template <class T>
  Result<void> Value(const T& v) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
      Bool(v);
    } else if constexpr (std::is_integral_v<V>) {
      Int(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      String(v);
    } else if constexpr (std::is_same_v<V, TimePoint> || std::is_same_v<V, UTCTime>) {
      return Time(v);
    } else if constexpr (requires {
                           typename V::value_type;
                           v.has_value();
                         }) {  // optional
      if (!v) {
        Null();
        return {};
      }
      return Value(*v);
    } else if constexpr (requires {
                           typename V::key_type;
                           typename V::mapped_type;
                         }) {
      static_assert(std::is_same_v<typename V::key_type, std::string>, "map keys are text");
      static_assert(std::is_same_v<typename V::key_compare, std::less<std::string>> ||
                        std::is_same_v<typename V::key_compare, std::less<>>,
                    "maps are written in byte order of their keys");
      put('{');
      bool first = true;
      for (const auto& [key, value] : v) {
        if (!first) put(',');
        first = false;
        String(key);
        put(':');
        if (auto r = Value(value); !r) return r;
      }
      put('}');
    } else if constexpr (Record<V>) {
      return record(v, std::make_index_sequence<
                           std::tuple_size_v<std::remove_cvref_t<decltype(MembersOf<V>::List)>>>{});
    } else if constexpr (requires {
                           v.begin();
                           v.end();
                         }) {  // list
      put('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) put(',');
        first = false;
        if (auto r = Value(item); !r) return r;
      }
      put(']');
    } else {
      static_assert(sizeof(V) == 0, "no JSON encoding for this type");
    }
    return {};
  }

 private:
  template <class V, std::size_t... I>
  Result<void> record(const V& v, std::index_sequence<I...> /*members*/) {
    if constexpr (sizeof...(I) == 0) {
      append("{}");
      return {};
    } else {
      Result<void> result;
      const bool written = ([&] {
        constexpr auto& key = detail::KeyText<V, I>::Text;
        append(std::string_view(key.data(), key.size()));
        result = Value(v.*(std::get<I>(MembersOf<V>::List).Ptr));
        return result.has_value();
      }() && ...);
      if (!written) return result;
      put('}');
      return {};
    }
  }

  /// Room for `n` more bytes at the cursor, which it returns.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    return at_;
  }
  void grow(std::size_t n);
  void append(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    at_ = p + s.size();
  }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }

  std::string& out_;
  char* at_ = nullptr;   // where the next byte goes, within out_'s storage
  char* end_ = nullptr;  // the end of out_'s storage
  // The local offsets of the last seconds asked for, by second: a node list alternates between
  // the seconds its nodes connected in and those they were last seen in.
  struct Offset {
    std::optional<std::time_t> At;
    long Seconds = 0;
  };
  std::array<Offset, 8> offsets_{};
};

/// The JSON text of `value`, without a line end.
template <class T>
Result<std::string> Encode(const T& value) {
  // Room for what the last text of this type took, and a little more (a line end among it), so
  // that a long list is not copied again and again while it grows.
  thread_local std::size_t lastSize = 0;
  std::string out;
  out.reserve(lastSize + lastSize / 8 + 64);
  Encoder e(out);
  if (auto r = e.Value(value); !r) return Fail(r.error());
  e.Finish();
  lastSize = out.size();
  return out;
}

/// RFC 3339 text of `t` in UTC, whole seconds: "2026-12-15T15:29:20Z".
std::string FormatUTCSeconds(std::chrono::system_clock::time_point t);

}  // namespace vrx::api::json
