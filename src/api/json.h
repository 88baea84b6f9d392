#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/clock.h"
#include "base/error.h"

namespace vrx::api::json {

/// A wall-clock time written in UTC ("Z"), whatever zone the process runs in.
struct UTCTime {
  std::chrono::system_clock::time_point Wall;
};

/// A record member as the writer sees it: its fixed member name and where it lives.
template <class R, class T>
struct Member {
  const char* Name;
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

/// The encoding rules of every API body: compact; map members in byte order of their keys;
/// record members in declaration order; strings escaped so that they are safe inside HTML and
/// JavaScript (<, >, &, U+2028, U+2029) with each invalid UTF-8 byte as \ufffd; times as RFC 3339
/// with up to nine fraction digits in the zone they were taken in.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Null() { out_ += "null"; }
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
      out_ += '{';
      bool first = true;
      for (const auto& [key, value] : v) {
        if (!first) out_ += ',';
        first = false;
        String(key);
        out_ += ':';
        if (auto r = Value(value); !r) return r;
      }
      out_ += '}';
    } else if constexpr (Record<V>) {
      out_ += '{';
      Result<void> result;
      bool first = true;
      std::apply(
          [&](const auto&... member) {
            (
                [&] {
                  if (!result) return;
                  key(member.Name, first);
                  first = false;
                  result = Value(v.*(member.Ptr));
                }(),
                ...);
          },
          MembersOf<V>::List);
      if (!result) return result;
      out_ += '}';
    } else if constexpr (requires {
                           v.begin();
                           v.end();
                         }) {  // list
      out_ += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out_ += ',';
        first = false;
        if (auto r = Value(item); !r) return r;
      }
      out_ += ']';
    } else {
      static_assert(sizeof(V) == 0, "no JSON encoding for this type");
    }
    return {};
  }

 private:
  /// A record member's name and colon, after a comma unless it is the first. The names are this
  /// code base's own snake_case constants: nothing to escape. Written at once, as a record list
  /// is mostly these.
  void key(std::string_view name, bool first);

  std::string& out_;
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
  lastSize = out.size();
  return out;
}

/// RFC 3339 text of `t` in UTC, whole seconds: "2026-12-15T15:29:20Z".
std::string FormatUTCSeconds(std::chrono::system_clock::time_point t);

}  // namespace vrx::api::json
